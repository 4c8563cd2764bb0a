#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"
#include "client/features/policy/models/policy.h"

#include <QPointer>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace vesk {

// The two operations on the policy draft that must never overlap: saving it, and asking whether unsaved
// edits may be thrown away. The policy page, its list panel and the router's exit hook of "/policy" go
// through them. Event-loop thread only.
class PolicyEditorActions {
public:
    virtual ~PolicyEditorActions() = default;
    // True when the caller may go on and the draft may be replaced: no unsaved edits, or the user agreed to
    // discard them (the draft is then already reverted). False while a save writes, while the question is
    // already open, or when `context` went away before the answer.
    virtual QCoro::Task<bool> confirmDiscard(QWidget *context) = 0;
    // Stores the draft when it has unsaved edits and answers the policy as stored; nothing when there was
    // nothing to save or a save is already writing. A failed store write is passed on unchanged.
    virtual QCoro::Task<std::optional<Policy>> save() = 0;
    // Called when the container is disposed: no later call touches a provider.
    virtual void dispose() { }
};

// The editor actions over the app's draft and policy providers.
class DraftPolicyEditorActions final : public PolicyEditorActions {
public:
    explicit DraftPolicyEditorActions(ProviderContainer &container);

    QCoro::Task<bool> confirmDiscard(QWidget *context) override;
    QCoro::Task<std::optional<Policy>> save() override;

    void dispose() override { m_disposed = true; }

private:
    QPointer<ProviderContainer> m_container;
    bool m_disposed = false;
    bool m_confirmationOpen = false;
};

extern const Provider<PolicyEditorActions> policyEditorActionsProvider;
// True while a save of the draft is writing.
extern const Provider<ValueNotifier<bool>> policySaveInProgressProvider;

} // namespace vesk
