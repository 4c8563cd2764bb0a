#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <utility>

class QWidget;

namespace vesk {

class OverlayLayer;

// Completes once `layer` has been dismissed or destroyed; resumes from the event loop.
QCoro::Task<> overlayClosed(OverlayLayer *layer);

// "Edit policy details": name and description fields ("policy-edit-name", "policy-edit-description"), Cancel
// ("policy-edit-cancel") and Save ("policy-edit-save"). Answers the two texts trimmed with `saved` set, or
// `saved` false when dismissed in any other way than Save.
struct EditPolicyAnswer {
    bool saved = false;
    QString name;
    QString description;
};
QCoro::Task<EditPolicyAnswer> showEditPolicyDialog(
    QWidget *context, QString name, QString description);

} // namespace vesk
