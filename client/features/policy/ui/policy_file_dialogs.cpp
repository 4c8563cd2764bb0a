/*
 * Asks the user for a file path through QFileDialog without blocking the event loop. Both public
 * methods hand their arguments to one coroutine, runDialog(), which opens the dialog, suspends
 * until finished() and answers the chosen path or an empty text. The provider at the end supplies
 * this implementation to the policy page.
 */
#include "client/features/policy/ui/policy_file_dialogs.h"

#include <QFileDialog>
#include <QPointer>

#include <QCoro/QCoroSignal>

namespace vesk {

namespace {

QCoro::Task<QString> runDialog(
    QWidget *context, QFileDialog::AcceptMode mode, QString filterLabel, QString extension, QString suggestedName)
{
    // The dialog belongs to the caller's window and may be destroyed with it during the wait, so
    // the pointer is tested again after the await.
    QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("%1 (*.%2)").arg(filterLabel, extension));
    dialog->setDefaultSuffix(extension);
    if (!suggestedName.isEmpty()) {
        dialog->selectFile(suggestedName);
    }
    dialog->open();
    // The dialog waits for the user; it ends with finished() (accepted or cancelled) or with its window.
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog) {
        co_return QString();
    }
    QString chosen = result == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString();
    // Deferred, because the coroutine may be resumed from within the dialog's own finished()
    // signal.
    dialog->deleteLater();
    co_return std::move(chosen);
}

} // namespace

QCoro::Task<QString> SystemPolicyFileDialogs::saveLocation(
    QWidget *context, QString filterLabel, QString extension, QString suggestedName)
{
    return runDialog(context, QFileDialog::AcceptSave, std::move(filterLabel), std::move(extension),
        std::move(suggestedName));
}

QCoro::Task<QString> SystemPolicyFileDialogs::openFile(
    QWidget *context, QString filterLabel, QString extension)
{
    return runDialog(context, QFileDialog::AcceptOpen, std::move(filterLabel), std::move(extension), QString());
}

const Provider<PolicyFileDialogs> policyFileDialogsProvider { "policyFileDialogs",
    [](ProviderContainer &) -> std::shared_ptr<PolicyFileDialogs> {
        return std::make_shared<SystemPolicyFileDialogs>();
    } };

} // namespace vesk
