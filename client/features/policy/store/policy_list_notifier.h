#pragma once

#include "client/core/async/generation.h"
#include "client/core/async/shared_future.h"
#include "client/core/state/async_value.h"
#include "client/core/state/notifier.h"
#include "client/features/policy/models/policy.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class AppLanguageNotifier;
class AppStorage;

// Keys of the policy records in the box "settings".
namespace policy_keys {
inline constexpr QLatin1String kCustomPolicies { "desktop_custom_policies_v1" };
inline constexpr QLatin1String kBuiltinOverrides { "desktop_builtin_policy_overrides_v1" };
} // namespace policy_keys

// The policies the user can activate: the four built-ins in the UI language (each replaced by its
// stored edit), then the custom policies. Loaded when created and again whenever the UI language
// changes; save, remove and restoreBuiltins publish a new list without a reload. While a reload runs
// the last list stays. Event-loop thread only; emits changed() after every new state.
class PolicyListNotifier : public Notifier {
    Q_OBJECT
public:
    // `activePolicyId` is the active id the connection engine sets (read by remove()).
    PolicyListNotifier(std::shared_ptr<AppStorage> storage, std::shared_ptr<AppLanguageNotifier> language,
        std::function<std::optional<qint64>()> activePolicyId);

    const AsyncValue<std::vector<Policy>> &state() const { return m_state; }
    // The current list; empty while the first load runs or after it failed.
    std::vector<Policy> policies() const;
    // Completes with the list of the latest load (fails with its error).
    QCoro::Task<std::vector<Policy>> loaded() const;

    // Stores a built-in's edit (FormatError "Unknown built-in policy" for an id no built-in has) or a
    // custom policy (a new one gets the next id from 1001 up) and returns the policy as saved. The
    // store write completes before the new list is published; a failed write publishes nothing.
    QCoro::Task<Policy> save(Policy policy);
    // Deletes a custom policy. FormatError "Built-in policies cannot be deleted" for a built-in;
    // StateError for the active policy. An unknown id changes nothing.
    QCoro::Task<> remove(qint64 id);
    // Drops every stored edit of the built-ins and publishes the built-ins of the UI language.
    QCoro::Task<> restoreBuiltins();

private:
    void reload();
    QCoro::Task<std::vector<Policy>> build(Generation::Token token);
    void publish(std::vector<Policy> policies);
    QString language() const;

    std::shared_ptr<AppStorage> m_storage;
    std::shared_ptr<AppLanguageNotifier> m_language;
    std::function<std::optional<qint64>()> m_activePolicyId;
    AsyncValue<std::vector<Policy>> m_state = AsyncValue<std::vector<Policy>>::loading();
    SharedFuture<std::vector<Policy>> m_load;
    Generation m_generation;
};

} // namespace vesk
