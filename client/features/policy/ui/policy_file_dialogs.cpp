#include "client/features/policy/ui/policy_file_dialogs.h"

#include <QFileDialog>
#include <QPointer>

#include <QCoro/QCoroSignal>

namespace vesk {

namespace {

QCoro::Task<std::optional<QString>> runDialog(
    QWidget *context, QFileDialog::AcceptMode mode, QString filterLabel, QString extension, QString suggestedName)
{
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
        co_return std::nullopt;
    }
    const QStringList files = dialog->selectedFiles();
    dialog->deleteLater();
    if (result != QDialog::Accepted) {
        co_return std::nullopt;
    }
    if (files.isEmpty()) {
        co_return std::nullopt;
    }
    co_return files.first();
}

} // namespace

QCoro::Task<std::optional<QString>> SystemPolicyFileDialogs::saveLocation(
    QWidget *context, QString filterLabel, QString extension, QString suggestedName)
{
    auto task = runDialog(context, QFileDialog::AcceptSave, std::move(filterLabel), std::move(extension),
        std::move(suggestedName));
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<QString>> SystemPolicyFileDialogs::openFile(
    QWidget *context, QString filterLabel, QString extension)
{
    auto task = runDialog(context, QFileDialog::AcceptOpen, std::move(filterLabel), std::move(extension), QString());
    co_return co_await std::move(task);
}

const Provider<PolicyFileDialogs> policyFileDialogsProvider { "policyFileDialogs",
    [](ProviderContainer &) -> std::shared_ptr<PolicyFileDialogs> {
        return std::make_shared<SystemPolicyFileDialogs>();
    } };

} // namespace vesk
