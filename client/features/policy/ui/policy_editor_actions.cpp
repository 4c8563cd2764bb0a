/*
 * Saves the edited policy and asks before unsaved edits are dropped. save() hands the edited
 * policy to the policy list and, when the write is done, gives the result back to the draft and
 * the selection. The save flag keeps a second save and confirmDiscard() out while one is pending.
 * Both coroutines look at m_disposed again after their wait and, once it is set, leave the
 * notifiers alone.
 */
#include "client/features/policy/ui/policy_editor_actions.h"

#include "client/features/policy/store/policy_providers.h"
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/desktop_locale_scope.h"

#include <QWidget>

namespace vesk {

DraftPolicyEditorActions::DraftPolicyEditorActions(ProviderContainer &container)
    : m_container(&container)
{
}

QCoro::Task<std::optional<Policy>> DraftPolicyEditorActions::save()
{
    if (m_disposed || !m_container) {
        co_return std::nullopt;
    }
    const auto saving = m_container->read(policySaveInProgressProvider);
    if (saving->value()) {
        co_return std::nullopt;
    }
    const auto drafts = m_container->read(policyDraftProvider);
    // A copy, which shares the baseline: markSaved() compares it with the draft as it is after the
    // wait to see whether the same policy is still being edited.
    const std::optional<PolicyDraft> draft = drafts->draft();
    if (!draft || !draft->isDirty()) {
        co_return std::nullopt;
    }
    const auto list = m_container->read(policyListProvider);
    const auto selected = m_container->read(selectedPolicyIdProvider);
    // There is no wait between the test of the flag and this line, so two saves cannot both get
    // past it.
    saving->setValue(true);
    std::optional<Policy> saved;
    try {
        auto task = list->save(draft->draft());
        saved = co_await std::move(task);
    } catch (...) {
        if (!m_disposed) {
            saving->setValue(false);
        }
        throw;
    }
    if (m_disposed) {
        co_return saved;
    }
    // Only a draft that is still the one being edited moves the selection (a new policy becomes selected).
    if (drafts->markSaved(*saved, *draft)) {
        // markSaved() must come first. Changing the selection makes the draft rebuild; a new
        // policy saved as 1005 has that id in the draft by now, so edits made during the save
        // survive.
        selected->setValue(saved->id);
    }
    saving->setValue(false);
    co_return saved;
}

QCoro::Task<bool> DraftPolicyEditorActions::confirmDiscard(QWidget *context)
{
    if (m_disposed || m_confirmationOpen || !m_container) {
        co_return false;
    }
    if (m_container->read(policySaveInProgressProvider)->value()) {
        co_return false;
    }
    if (!m_container->read(policyDirtyProvider)->value()) {
        co_return true;
    }
    QPointer<QWidget> page(context);
    ConfirmDialogTexts texts {
        tr(context, QStringLiteral("Unsaved policy changes"), QStringLiteral("策略有未保存的修改")),
        tr(context,
            QStringLiteral("This policy has unsaved changes. Leaving will discard them and restore the last saved "
                           "version. Continue?"),
            QStringLiteral("当前策略有未保存的修改。离开后将丢弃这些修改，并恢复上次保存的内容。是否继续？")),
        tr(context, QStringLiteral("No, keep editing"), QStringLiteral("否，继续编辑")),
        tr(context, QStringLiteral("Yes, discard changes"), QStringLiteral("是，放弃修改")),
    };
    texts.dialogKey = QStringLiteral("policy-unsaved-changes-dialog");
    texts.cancelKey = QStringLiteral("policy-keep-editing");
    texts.confirmKey = QStringLiteral("policy-discard-changes");
    texts.focusCancel = true;
    m_confirmationOpen = true;
    bool answer = false;
    try {
        auto question = showConfirmDialog(context, texts);
        answer = co_await std::move(question);
    } catch (...) {
        // Left set, the flag would make each later call answer false.
        m_confirmationOpen = false;
        throw;
    }
    m_confirmationOpen = false;
    // The page may be deleted while the dialog is open; then nothing is discarded, even after a
    // yes.
    if (!answer || m_disposed || !page || !m_container) {
        co_return false;
    }
    m_container->read(policyDraftProvider)->discard();
    co_return true;
}

const Provider<PolicyEditorActions> policyEditorActionsProvider { "policyEditorActions",
    [](ProviderContainer &container) -> std::shared_ptr<PolicyEditorActions> {
        return std::make_shared<DraftPolicyEditorActions>(container);
    } };

const Provider<ValueNotifier<bool>> policySaveInProgressProvider { "policySaveInProgress",
    [](ProviderContainer &) { return std::make_shared<ValueNotifier<bool>>(false); } };

} // namespace vesk
