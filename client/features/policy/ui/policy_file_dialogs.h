#pragma once

#include "client/core/state/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace vesk {

// The platform's save-location and open-file dialogs as the policy page uses them: one file-type filter (a
// label and an extension without dot). Each answers a path, or an empty text when cancelled. Never blocks the event
// loop. GUI thread only.
class PolicyFileDialogs {
public:
    virtual ~PolicyFileDialogs() = default;
    virtual QCoro::Task<QString> saveLocation(
        QWidget *context, QString filterLabel, QString extension, QString suggestedName) = 0;
    virtual QCoro::Task<QString> openFile(QWidget *context, QString filterLabel, QString extension) = 0;
};

// The toolkit's file dialogs, opened window-modal without a nested event loop.
class SystemPolicyFileDialogs final : public PolicyFileDialogs {
public:
    QCoro::Task<QString> saveLocation(
        QWidget *context, QString filterLabel, QString extension, QString suggestedName) override;
    QCoro::Task<QString> openFile(QWidget *context, QString filterLabel, QString extension) override;
};

extern const Provider<PolicyFileDialogs> policyFileDialogsProvider;

} // namespace vesk
