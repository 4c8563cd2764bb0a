#pragma once

#include <QString>

#include <QCoro/QCoroTask>

class QWidget;

namespace vesk {

// The texts of a yes-or-no question, already in the language of the page that asks.
struct ConfirmDialogTexts {
    QString title;
    QString message;
    QString cancelLabel;
    QString confirmLabel;
    bool danger = false; // the confirm button in red (destructive actions)
    // Keys of the dialog and its two buttons in place of the generic ones below, for questions that tests and
    // automation address by their own keys; empty keeps the generic key.
    QString dialogKey {};
    QString cancelKey {};
    QString confirmKey {};
    bool focusCancel = false; // the cancel button takes the keyboard focus when the dialog opens
};

// Asks in an in-window dialog ("confirm-dialog", buttons "confirm-dialog-cancel" and "confirm-dialog-confirm")
// over a darkening barrier. True only when the confirm button is pressed; Cancel, Escape, a click outside
// and the window going away answer false. GUI thread only; the caller re-checks its own page after the
// answer.
QCoro::Task<bool> showConfirmDialog(QWidget *context, ConfirmDialogTexts texts);

} // namespace vesk
