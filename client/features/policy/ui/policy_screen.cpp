/*
 * Joins the policy list, the rule editor and a toolbar into one page and runs saving, export and
 * import of the draft. The page holds no policy itself: refresh() derives the toolbar from the
 * draft, the dirty flag and the saving flag, and runs again whenever one of them changes. The
 * three operations are coroutines that read the providers, await dialogs or writes, and report
 * through a snack bar if the page still exists. An import ends in the draft, so it reaches the
 * store only through the same save as a manual edit.
 */
#include "client/features/policy/ui/policy_screen.h"
#include "client/shared/whole_file_qt.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/policy/store/policy_config_codec.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/policy/ui/policy_editor_actions.h"
#include "client/features/policy/ui/policy_file_dialogs.h"
#include "client/features/policy/ui/policy_list_panel.h"
#include "client/features/policy/ui/rule_editor.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

namespace vesk {

namespace {

QString fileTypeLabel(const QWidget *c)
{
    return vesk::tr(c, QStringLiteral("Vesk policy configuration"), QStringLiteral("Vesk 策略配置"));
}

} // namespace

// Import and export get their action once and for all, while undo and save start without one and
// receive it from refresh(). The labels are empty at first for the same reason, so the closing
// refresh() call is needed before the page is shown.
PolicyScreen::PolicyScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_toolbar(nullptr)
    , m_status(new QLabel)
    , m_import(new ToolbarButton(QString(), [this] { importConfiguration(); }, AppGlyph::none))
    , m_undo(new ToolbarButton(QString(), {}))
    , m_export(new ToolbarButton(QString(), [this] { exportConfiguration(); }))
    , m_save(new ToolbarButton(QString(), {}))
    , m_list(new PolicyListPanel(container))
    , m_editor(new RuleEditor(container))
{
    setObjectName(QStringLiteral("page-policy"));
    m_status->setObjectName(QStringLiteral("policy-status"));
    m_import->setObjectName(QStringLiteral("policy-import"));
    m_import->setIconName(QStringLiteral("upload"));
    m_undo->setObjectName(QStringLiteral("policy-undo"));
    m_undo->setIconName(QStringLiteral("rotate-ccw"));
    m_export->setObjectName(QStringLiteral("policy-export"));
    m_export->setIconName(QStringLiteral("download"));
    m_save->setObjectName(QStringLiteral("policy-save"));
    m_save->setIconName(QStringLiteral("save"));
    m_toolbar = new DesktopToolbar(QString(), new FeatureHelpButton(FeatureHelpTopic::policy),
        { m_status, m_import, m_undo, m_export, m_save });
    m_toolbar->setObjectName(QStringLiteral("policy-toolbar"));

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(m_list);
    body->addWidget(m_editor, 1);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    column->addLayout(body, 1);

    for (Notifier *source : std::initializer_list<Notifier *> { container.read(policyDraftProvider).get(),
             container.read(policyDirtyProvider).get(), container.read(policySaveInProgressProvider).get() }) {
        connect(source, &Notifier::changed, this, [this] { refresh(); });
    }
    refresh();
}

// Sets everything in the toolbar that depends on state or language, so it can be called at any
// time and repeatedly. Import stays available without a draft; the status text and the other three
// buttons are hidden then.
void PolicyScreen::refresh()
{
    if (!m_container || m_container->isDisposed()) {
        return;
    }
    m_toolbar->setTitle(vesk::tr(this, QStringLiteral("Routing policies"), QStringLiteral("分流策略")));
    const auto &draft = m_container->read(policyDraftProvider)->draft();
    const bool dirty = m_container->read(policyDirtyProvider)->value();
    const bool saving = m_container->read(policySaveInProgressProvider)->value();
    m_import->setLabel(vesk::tr(this, QStringLiteral("Import configuration"), QStringLiteral("导入配置")));
    m_export->setLabel(vesk::tr(this, QStringLiteral("Export configuration"), QStringLiteral("导出配置")));
    m_save->setLabel(vesk::tr(this, QStringLiteral("Save policy"), QStringLiteral("保存策略")));
    m_status->setVisible(draft.has_value());
    m_undo->setVisible(draft.has_value());
    m_export->setVisible(draft.has_value());
    m_save->setVisible(draft.has_value());
    if (!draft) {
        return;
    }
    const Policy &policy = draft->draft();
    m_status->setText(vesk::tr(this, QStringLiteral("Editing"), QStringLiteral("编辑")) + QStringLiteral(" · ")
        + policy.name + (dirty ? QStringLiteral(" *") : QString()));
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(dirty ? AppPalette::warning : AppPalette::textMuted));
    m_status->setPalette(palette);
    // A draft with an id has a stored policy to go back to, so the button undoes the edits. A new
    // or imported draft without an id has none, so the same button reads Cancel and drops the
    // draft.
    const bool hasId = policy.id.has_value();
    m_undo->setLabel(hasId ? vesk::tr(this, QStringLiteral("Undo"), QStringLiteral("撤销"))
                           : vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")));
    // Without edits, or while a save is writing, undo and save get an empty callback. This keeps
    // the draft from being reverted through the toolbar during a write.
    const bool editable = dirty && !saving;
    QPointer<ProviderContainer> container = m_container;
    // hasId is captured by value and belongs to the draft seen by this refresh; a change of the
    // draft runs refresh() again and replaces the callback.
    m_undo->setOnPressed(editable ? std::function<void()>([container, hasId] {
        if (!container) {
            return;
        }
        const auto drafts = container->read(policyDraftProvider);
        if (hasId) {
            drafts->undo();
        } else {
            drafts->discard();
        }
    })
                                  : std::function<void()>());
    m_save->setOnPressed(editable ? std::function<void()>([this] { save(); }) : std::function<void()>());
    m_save->setPrimary(editable);
}

// Saves through the shared editor actions, then applies the policy again if it is the one in use.
// The write and the re-apply have separate handlers, so each failure gets its own message.
void PolicyScreen::save()
{
    if (!m_container || !m_container->read(policyDraftProvider)->draft()) {
        return;
    }
    auto run = [](QPointer<PolicyScreen> self, QPointer<ProviderContainer> container) -> QCoro::Task<> {
        // The texts are looked up before the first await, while the page certainly exists, because
        // the lookup goes through the widget.
        const QString savedText = vesk::tr(self.data(), QStringLiteral("Saved"), QStringLiteral("已保存"));
        const QString failedText = vesk::tr(self.data(), QStringLiteral("Save failed"), QStringLiteral("保存失败"));
        const QString reapplyFailedText
            = vesk::tr(self.data(), QStringLiteral("Saved, but re-applying failed"), QStringLiteral("已保存，但重新应用失败"));
        std::optional<Policy> saved;
        try {
            auto task = container->read(policyEditorActionsProvider)->save();
            saved = co_await std::move(task);
        } catch (const std::exception &error) {
            if (self) {
                showSnackBar(self, failedText + QStringLiteral(": ") + errorText(error));
            }
            co_return;
        }
        // An empty result means nothing was written, either for lack of edits or because another
        // save is running, so no success message appears.
        if (!saved || !self || !container) {
            co_return;
        }
        // The policy in use: the one with the active id, or the built-in default on a profile that never
        // stored an active id (the same lookup the connection builds its configuration from).
        const std::optional<Policy> inUse = container->read(activePolicyProvider)->value();
        // Both ids must exist before they are compared. If policy 4 was saved and 4 is in use, the
        // connection is configured again; if 2 is in use, only the success message follows.
        if (saved->id && inUse && saved->id == inUse->id) {
            // The policy is stored already: a failed re-apply must not read as a failed save.
            try {
                auto reapply = container->read(desktopConnectionControllerProvider)->reconfigureIfConnected();
                co_await std::move(reapply);
            } catch (const std::exception &error) {
                if (self) {
                    showSnackBar(self, reapplyFailedText + QStringLiteral(": ") + errorText(error));
                }
                co_return;
            }
        }
        if (self) {
            showSnackBar(self, savedText + QStringLiteral(" 「") + saved->name + QStringLiteral("」"));
        }
    };
    QCoro::connect(run(this, m_container), this, [] {});
}

void PolicyScreen::exportConfiguration()
{
    if (!m_container || !m_container->read(policyDraftProvider)->draft()) {
        return;
    }
    // A copy of the draft as it is at the click, unsaved edits included. Later changes in the
    // editor, made while the dialog is open, do not reach the file.
    const Policy policy = m_container->read(policyDraftProvider)->draft()->draft();
    auto run = [](QPointer<PolicyScreen> self, QPointer<ProviderContainer> container, Policy policy) -> QCoro::Task<> {
        const QString label = fileTypeLabel(self.data());
        const QString doneText = vesk::tr(self.data(), QStringLiteral("Configuration exported to"), QStringLiteral("配置已导出到"));
        const QString failedText
            = vesk::tr(self.data(), QStringLiteral("Failed to export configuration"), QStringLiteral("导出配置失败"));
        try {
            auto ask = container->read(policyFileDialogsProvider)
                           ->saveLocation(self, label, QStringLiteral("json"), policyConfigFileName(policy.name));
            const QString path = co_await std::move(ask);
            // From here on the copy is enough, so the file is written even if the page has gone
            // meanwhile; only the message is left out then.
            if (path.isEmpty()) {
                co_return;
            }
            const QByteArray bytes = PolicyConfigCodec::encode(policy).toUtf8();
            try {
                writeWholeFile(path, bytes, FileAccess::standard);
            } catch (const WholeFileError &error) {
                // Turned into the exception type that import uses as well, so the outer handler
                // shows the reason after the common failure text.
                throw FormatError(wholeFileReason(error));
            }
            if (self) {
                showSnackBar(self, doneText + QLatin1Char(' ') + path);
            }
        } catch (const std::exception &error) {
            if (self) {
                showSnackBar(self, failedText + QStringLiteral(": ") + errorText(error));
            }
        }
    };
    QCoro::connect(run(this, m_container, policy), this, [] {});
}

// Picks, reads and decodes the file before asking about unsaved edits. A file that is too large,
// unreadable or rejected by the decoder therefore costs the user no edits and no needless
// question.
void PolicyScreen::importConfiguration()
{
    auto run = [](QPointer<PolicyScreen> self, QPointer<ProviderContainer> container) -> QCoro::Task<> {
        const QString label = fileTypeLabel(self.data());
        const QString doneText = vesk::tr(self.data(), QStringLiteral("Configuration imported. Review and save it."),
            QStringLiteral("配置已导入，请检查后保存"));
        const QString failedText
            = vesk::tr(self.data(), QStringLiteral("Failed to import configuration"), QStringLiteral("导入配置失败"));
        try {
            auto ask = container->read(policyFileDialogsProvider)->openFile(self, label, QStringLiteral("json"));
            const QString path = co_await std::move(ask);
            if (path.isEmpty() || !self || !container) {
                co_return;
            }
            // The size is checked before anything is read, so an oversized file is never loaded.
            const QFileInfo info(path);
            if (info.size() > kMaxImportBytes) {
                throw FormatError(QStringLiteral("Configuration file is too large"));
            }
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                throw FormatError(file.errorString());
            }
            // Reads at most one byte beyond the limit, which is enough to notice a file that grew
            // after the size check: exactly the limit passes, one byte more is rejected, and
            // memory use stays bounded.
            const QByteArray bytes = file.read(kMaxImportBytes + 1);
            if (bytes.size() > kMaxImportBytes) {
                throw FormatError(QStringLiteral("Configuration file is too large"));
            }
            Policy imported = PolicyConfigCodec::decode(QString::fromUtf8(bytes));
            if (!self || !container) {
                co_return;
            }
            auto question = container->read(policyEditorActionsProvider)->confirmDiscard(self);
            const bool go = co_await std::move(question);
            if (!go || !self || !container) {
                co_return;
            }
            // Replaces the draft only, which is why the message asks the user to review and save.
            container->read(policyDraftProvider)->startNew(std::move(imported));
            showSnackBar(self, doneText);
        } catch (const std::exception &error) {
            if (self) {
                showSnackBar(self, failedText + QStringLiteral(": ") + errorText(error));
            }
        }
    };
    QCoro::connect(run(this, m_container), this, [] {});
}

void PolicyScreen::changeEvent(QEvent *event)
{
    // The texts are looked up through this widget, so they are set again when it gets another
    // parent and not just when the language changes.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

void PolicyScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

} // namespace vesk
