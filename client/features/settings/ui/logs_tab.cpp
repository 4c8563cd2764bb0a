/*
 * Shows the connection log from a row on the settings page and lets the user filter, copy, export
 * and clear it. The tab hands the shared log object to the dialog, which redraws its list from
 * that object whenever it signals a change. Copy, export and clear go through runAction, which
 * admits one at a time and turns a thrown error into a snack bar. Export first asks a replaceable
 * picker for the path, then writes the file. The dialog can close while an action waits, so code
 * after a wait must not rely on it being alive.
 */
#include "client/features/settings/ui/logs_tab.h"
#include "client/shared/whole_file_qt.h"

#include "client/core/async/next_signal.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/settings/ui/setting_rows.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/components/spaced_icon.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace vesk {

namespace {

LogSaveLocationPicker defaultPicker()
{
    // This lambda is a coroutine, so it captures nothing and takes the name by value: parameters
    // live in its frame across the wait, while captures would stay in the closure object.
    return [](QWidget *context, QString suggestedName) -> QCoro::Task<std::optional<QString>> {
        QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr);
        dialog->setObjectName(QStringLiteral("connection-logs-save-picker"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilter(QStringLiteral("Log (*.log *.txt)"));
        dialog->selectFile(suggestedName);
        // Shared with the slot because the dialog deletes itself on closing. It stays empty when
        // the user cancels, and that empty value is then the answer.
        auto chosen = std::make_shared<std::optional<QString>>();
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString &file) { *chosen = file; });
        dialog->open();
        // Its own answer, or its end with its window. N.B. not QCoro's wait for `destroyed`: QCoro resumes through
        // a call queued to the sender itself, which is dropped with the dying dialog, and the export never ended.
        co_await nextSignal(dialog.data(), &QDialog::finished, std::chrono::milliseconds(-1));
        co_return *chosen;
    };
}

LogSaveLocationPicker &savePicker()
{
    static LogSaveLocationPicker picker = defaultPicker();
    return picker;
}

// Asks the dialog layer for a fixed size: the viewer fills its share of the window whatever its lines need.
class SizedHost : public QWidget {
public:
    explicit SizedHost(QSize size)
        : m_size(size)
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
    }
    QSize sizeHint() const override { return m_size; }
    // A widget with a layout otherwise reports the layout's height-for-width, which word-wrapped
    // labels inside turn on, and the height could follow the text instead of `m_size`.
    bool hasHeightForWidth() const override { return false; }

private:
    QSize m_size;
};

bool isProblemLine(const QString &line)
{
    // Plain, case-sensitive search of the whole line: a message that quotes `[ERROR]` counts too.
    return line.contains(QStringLiteral("[ERROR]")) || line.contains(QStringLiteral("[WARNING]"));
}

QPushButton *actionButton(const QString &key, const QString &icon)
{
    auto *button = new QPushButton;
    button->setObjectName(key);
    button->setProperty("variant", QStringLiteral("outlined"));
    setSpacedButtonIcon(button,
        AppIcons::icon(icon, AppPalette::color(AppPalette::textPrimary), AppPalette::color(AppPalette::textMuted)));
    return button;
}

} // namespace

void setLogSaveLocationPicker(LogSaveLocationPicker picker)
{
    // An empty picker restores the file dialog. Storing the empty function itself would make the
    // next export throw std::bad_function_call.
    savePicker() = picker ? std::move(picker) : defaultPicker();
}

QString connectionLogExportName(const QDateTime &now)
{
    // The final `Z` is literal text in this format, so the time has to be in UTC before it is
    // formatted.
    QString stamp = now.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    // Windows file names cannot hold colons: `14:05:09.123Z` becomes `14-05-09.123Z`.
    stamp.replace(QLatin1Char(':'), QLatin1Char('-'));
    return QStringLiteral("Vesk-connection-") + stamp + QStringLiteral(".log");
}

// ---- LogsTab

LogsTab::LogsTab(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_log(container.read(connectionLogProvider))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *card = new SettingSection({ QStringLiteral("Logs"), QStringLiteral("日志") });
    card->setObjectName(QStringLiteral("settings-section-logs"));
    auto *button = new QToolButton;
    button->setObjectName(QStringLiteral("open-connection-logs"));
    button->setIcon(AppIcons::icon(QStringLiteral("file-text"), AppPalette::color(AppPalette::textSecondary)));
    button->setIconSize(QSize(18, 18));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(vesk::tr(this, QStringLiteral("View logs"), QStringLiteral("查看日志")));
    connect(button, &QToolButton::clicked, this, [this] { openLogs(); });
    auto *row = new SettingRow({ QStringLiteral("Connection logs"), QStringLiteral("连接日志") },
        TextPair { QStringLiteral("Connection events and errors are saved automatically and kept after restarting."),
            QStringLiteral("自动记录连接与异常，重启后仍可查看。") },
        button, [this] { openLogs(); });
    row->setObjectName(QStringLiteral("settings-connection-logs-row"));
    card->addRow(row);
    column->addWidget(card);
}

void LogsTab::openLogs()
{
    // Nothing awaits the returned task. A QCoro task starts on the call, so the dialog is opened
    // before this returns, and its coroutine runs on until the dialog closes.
    ConnectionLogsDialog::show(this, m_log);
}

// ---- ConnectionLogsDialog

ConnectionLogsDialog::ConnectionLogsDialog(std::shared_ptr<ConnectionLog> log, QWidget *parent)
    : QWidget(parent)
    , m_log(std::move(log))
    , m_filter(new QPushButton)
    , m_copy(actionButton(QStringLiteral("copy-connection-logs"), QStringLiteral("copy")))
    , m_export(actionButton(QStringLiteral("export-connection-logs"), QStringLiteral("download")))
    , m_clear(actionButton(QStringLiteral("clear-connection-logs"), QStringLiteral("trash-2")))
    , m_close(new QPushButton)
    , m_title(new QLabel)
    , m_failure(new QLabel)
    , m_empty(new QLabel)
    , m_list(new QListWidget)
    , m_body(new QStackedLayout)
{
    setObjectName(QStringLiteral("connection-logs-dialog"));
    const AppTheme theme = AppTheme::dark();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    m_title->setFont(theme.textStyle(TextRole::titleMedium).font);
    column->addWidget(m_title);

    auto *controls = new QHBoxLayout;
    controls->setSpacing(8);
    m_filter->setObjectName(QStringLiteral("connection-logs-errors-only"));
    m_filter->setCheckable(true);
    m_filter->setProperty("variant", QStringLiteral("chip"));
    m_filter->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid rgba(255,255,255,40); border-radius: 14px; padding: 4px 12px; }"
        "QPushButton:checked { background: rgba(59,130,246,38); border-color: #3B82F6; color: #60A5FA; }"));
    connect(m_filter, &QPushButton::toggled, this, [this](bool on) {
        m_errorsOnly = on;
        rebuild();
    });
    controls->addWidget(m_filter);
    controls->addWidget(m_copy);
    controls->addWidget(m_export);
    controls->addWidget(m_clear);
    controls->addStretch(1);
    column->addLayout(controls);

    m_failure->setObjectName(QStringLiteral("connection-logs-failure"));
    m_failure->setWordWrap(true);
    m_failure->setStyleSheet(QStringLiteral("color: #EF4444;"));
    column->addWidget(m_failure);
    // Adds only what the layout's spacing leaves short of 8: with the 12 set above, 8 - 12 is
    // negative and 0 is used.
    column->addSpacing(8 - column->spacing() > 0 ? 8 - column->spacing() : 0);

    m_empty->setObjectName(QStringLiteral("connection-logs-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    m_list->setObjectName(QStringLiteral("connection-log-list"));
    m_list->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 12, QFont::Normal));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setWordWrap(true);
    m_list->setUniformItemSizes(false);
    m_list->setSpacing(4);
    m_list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; border: none; }"));
    // Log lines are machine text and read left to right in every language: in a right-to-left list a line that
    // ends in a translated message would show that message first, before its time stamp.
    m_list->setLayoutDirection(Qt::LeftToRight);
    auto *bodyHost = new QWidget;
    bodyHost->setLayout(m_body);
    // Both pages must be in the stack before the first rebuild, which picks one of them by
    // pointer.
    m_body->addWidget(m_empty);
    m_body->addWidget(m_list);
    column->addWidget(bodyHost, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_close->setObjectName(QStringLiteral("connection-logs-close"));
    m_close->setProperty("variant", QStringLiteral("outlined"));
    buttons->addWidget(m_close);
    column->addLayout(buttons);

    connect(m_copy, &QPushButton::clicked, this, [this] {
        runAction([this]() -> QCoro::Task<> {
            QApplication::clipboard()->setText(m_log->text());
            showSnackBar(this, vesk::tr(this, QStringLiteral("Copied"), QStringLiteral("已复制")));
            co_return;
        });
    });
    connect(m_export, &QPushButton::clicked, this, [this] { runAction([this] { return exportLog(); }); });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        // Captures the log instead of the dialog, so clearing can finish after the dialog has
        // closed.
        runAction([log = m_log]() -> QCoro::Task<> {
            QCoro::Task<> clearing = log->clear();
            co_await std::move(clearing);
        });
    });
    // `this` as context ends the connection with the dialog, even if the log lives on.
    connect(m_log.get(), &ConnectionLog::changed, this, [this] { rebuild(); });
    retranslate();
    rebuild();
}

QCoro::Task<> ConnectionLogsDialog::show(QWidget *context, std::shared_ptr<ConnectionLog> log)
{
    if (!context) {
        co_return;
    }
    // Loading is started but not awaited: the dialog opens at once with the entries at hand, and
    // the `changed` signal redraws it later.
    SharedFuture<> loading = log->initialize();
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *card = new SettingsDialogCard;
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    auto *dialog = new ConnectionLogsDialog(log);
    cardColumn->addWidget(dialog);
    scope->setContent(card);
    // The list itself is 860 wide and 65 % of the window high; title, controls and buttons come on top.
    const QSize window = context->window()->size();
    // The 48 is the dialog's left and right margin of 24 each, giving 908. In a window 1000 high
    // the height is 650 + 150 = 800.
    const QSize size(860 + 48, int(window.height() * 0.65) + 150);
    auto *host = new SizedHost(size);
    host->layout()->addWidget(scope);
    QPointer<OverlayLayer> layer = openSettingsDialog(context, host, size);
    QObject::connect(dialog->m_close, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    co_await settingsDialogClosed(layer.data());
}

QStringList ConnectionLogsDialog::shownLines() const
{
    QStringList lines;
    // While the placeholder is in front, the answer is an empty list.
    if (m_body->currentWidget() != m_list) {
        return lines;
    }
    for (int i = 0; i < m_list->count(); ++i) {
        lines << m_list->item(i)->text();
    }
    return lines;
}

void ConnectionLogsDialog::rebuild()
{
    const QStringList entries = m_log->entries();
    QStringList shown;
    // Walks the entries backwards: a log of A, B, C is shown as C, B, A, with the last one on top.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (!m_errorsOnly || isProblemLine(*it)) {
            shown << *it;
        }
    }
    m_list->clear();
    m_list->addItems(shown);
    m_body->setCurrentWidget(shown.isEmpty() ? static_cast<QWidget *>(m_empty) : m_list);
    const std::optional<QString> failure = m_log->writeError();
    m_failure->setVisible(failure.has_value());
    if (failure) {
        m_failure->setText(vesk::tr(this, QStringLiteral("Unable to save logs"), QStringLiteral("日志保存失败"))
            + QStringLiteral(": ") + *failure);
    }
    // Setting an unchanged state emits no `toggled`, so a click on the chip, which calls this
    // method, does not loop.
    m_filter->setChecked(m_errorsOnly);
    m_copy->setEnabled(!m_busy);
    m_export->setEnabled(!m_busy);
    m_clear->setEnabled(!m_busy);
}

void ConnectionLogsDialog::retranslate()
{
    m_title->setText(vesk::tr(this, QStringLiteral("Connection logs"), QStringLiteral("连接日志")));
    m_filter->setText(vesk::tr(this, QStringLiteral("Errors and warnings"), QStringLiteral("仅异常")));
    m_copy->setText(vesk::tr(this, QStringLiteral("Copy"), QStringLiteral("复制")));
    m_export->setText(vesk::tr(this, QStringLiteral("Export logs"), QStringLiteral("导出日志")));
    m_clear->setText(vesk::tr(this, QStringLiteral("Clear logs"), QStringLiteral("清空日志")));
    m_close->setText(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
    m_empty->setText(vesk::tr(this, QStringLiteral("No logs yet"), QStringLiteral("暂无日志")));
    // Needed for the failure line, whose translated prefix is put together in rebuild.
    rebuild();
}

void ConnectionLogsDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

QCoro::Task<> ConnectionLogsDialog::runAction(std::function<QCoro::Task<>()> action)
{
    // A second action is dropped, not queued, while one is running; for an export that includes
    // the time the file picker is open.
    if (m_busy) {
        co_return;
    }
    QPointer<ConnectionLogsDialog> self(this);
    m_busy = true;
    rebuild();
    try {
        // `action` is a by-value parameter and so lives in this coroutine's frame. The lambda
        // coroutines read their captures from that object, which therefore has to outlast the
        // wait.
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
        // Failures end here because the click handlers do not await the task. If the dialog has
        // gone, there is nowhere to show the text.
        if (self) {
            showSnackBar(this, ConnectionLog::redact(settingsFailureText(std::current_exception())));
        }
    }
    // The flag is released after success and failure alike, but only if the dialog still exists,
    // because both lines touch its members.
    if (self) {
        m_busy = false;
        rebuild();
    }
}

QCoro::Task<> ConnectionLogsDialog::exportLog()
{
    // Taken before the picker opens, so the file holds the log as it was at the click; lines
    // arriving during the choice are left out.
    const QString text = m_log->text();
    QPointer<ConnectionLogsDialog> self(this);
    // A copy, kept in this coroutine's frame, so replacing the picker during the wait cannot
    // destroy the one in use.
    const LogSaveLocationPicker picker = savePicker();
    QCoro::Task<std::optional<QString>> asking = picker(this, connectionLogExportName(QDateTime::currentDateTimeUtc()));
    const std::optional<QString> path = co_await std::move(asking);
    // Cancelling is not an error: nothing is written and no message appears.
    if (!path || path->isEmpty()) {
        co_return;
    }
    try {
        // From the wait on, only locals are used, since the dialog may be gone by now.
        writeWholeFile(*path, text.toUtf8(), FileAccess::standard);
    } catch (const WholeFileError &error) {
        throw AppException(QStringLiteral("Cannot write ") + *path + QStringLiteral(": ") + wholeFileReason(error));
    }
}

} // namespace vesk
