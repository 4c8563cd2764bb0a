#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"
#include "client/features/policy/models/policy.h"
#include "client/features/policy/store/policy_draft.h"
#include "client/features/policy/store/policy_list_notifier.h"

#include <memory>
#include <optional>

namespace vesk {

// A settable policy id (none when nothing is chosen).
using PolicyIdNotifier = ValueNotifier<std::optional<qint64>>;

// A policy looked up by id in the policy list (an empty list while it loads): the policy with that
// id, else the first policy, else none. Follows both; emits changed() when the result changes.
class PolicyLookupNotifier : public Notifier {
    Q_OBJECT
public:
    PolicyLookupNotifier(std::shared_ptr<PolicyListNotifier> list, std::shared_ptr<PolicyIdNotifier> id);
    const std::optional<Policy> &value() const { return m_value; }

private:
    void refresh();

    std::shared_ptr<PolicyListNotifier> m_list;
    std::shared_ptr<PolicyIdNotifier> m_id;
    std::optional<Policy> m_value;
};

// The list of policies: built-ins in the UI language, then the custom ones.
extern const Provider<PolicyListNotifier> policyListProvider;
// The active policy's id; starts as the stored "last_policy_id". Set by the connection engine.
extern const Provider<PolicyIdNotifier> activePolicyIdProvider;
// The active policy (or the first one when the id names none).
extern const Provider<PolicyLookupNotifier> activePolicyProvider;
// The id of the policy the connection engine is switching to while it applies the switch.
extern const Provider<PolicyIdNotifier> activatingPolicyIdProvider;
// The policy shown in the editor; starts as the stored "last_policy_id". Set by the policy page.
extern const Provider<PolicyIdNotifier> selectedPolicyIdProvider;
extern const Provider<PolicyLookupNotifier> selectedPolicyProvider;
// The editor's draft of the selected policy.
extern const Provider<PolicyDraftNotifier> policyDraftProvider;
// True while there is a draft with unsaved changes.
extern const Provider<ValueNotifier<bool>> policyDirtyProvider;

} // namespace vesk
