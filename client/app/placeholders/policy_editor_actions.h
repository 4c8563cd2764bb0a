#pragma once

#include "client/core/state/provider_container.h"

#include <QCoro/QCoroTask>

class QWidget;

namespace vesk {

// What the router asks of the policy editor before it leaves the policy page.
class PolicyEditorActions {
public:
    virtual ~PolicyEditorActions() = default;
    // True when the page may be left: no unsaved edits, or the user agreed to discard them. `context` is the
    // page that would be left (may be null).
    virtual QCoro::Task<bool> confirmDiscard(QWidget *context) = 0;
};

// Until the policy editor exists there is never an unsaved draft, so the page may always be left.
class NoDraftPolicyEditorActions final : public PolicyEditorActions {
public:
    QCoro::Task<bool> confirmDiscard(QWidget *) override { co_return true; }
};

inline const Provider<PolicyEditorActions> policyEditorActionsProvider { "policyEditorActions",
    [](ProviderContainer &) -> std::shared_ptr<PolicyEditorActions> {
        return std::make_shared<NoDraftPolicyEditorActions>();
    } };

} // namespace vesk
