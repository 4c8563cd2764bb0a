/*
 * Lets the user pick programs and turns them into process rules, in a two-step dialog on an
 * overlay layer. Picks from the installed grid, the running list, the text field and the file
 * dialog all pass through toggle() into m_selected, keyed by process name, and toggle() updates
 * the views that show the selection. showStep() switches between picking and configuring and
 * rebuilds the second step from the current selection. submit() hands the result of buildRules()
 * to the process rules provider, then dismisses the layer. The dialog's scans, file choice and
 * saving are coroutines that check after the wait whether the dialog still exists.
 */
#include "client/features/process_rules/ui/app_picker_dialog.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/features/process_rules/ui/executable_icon.h"
#include "client/features/process_rules/ui/installed_apps_grid.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace vesk {

namespace {

// The room between a panel of the dialog and what it holds, as the lists of step one hold their rows.
constexpr int kPanelPadding = 8;

#ifndef Q_OS_WIN
// Programs on Linux carry no extension: the dialog lists folders and the files the user may execute.
class ExecutableFilesOnly final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override
    {
        // The permission is read through the file system model, so with another source model
        // nothing can be judged and the row stays visible.
        const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
        if (!files) {
            return true;
        }
        const QFileInfo info = files->fileInfo(files->index(row, 0, parent));
        // Folders pass whatever their permissions, because hiding them would leave no way to walk
        // down to a program.
        return info.isDir() || info.isExecutable();
    }
};
#endif

class SystemExecutableFileDialog final : public ExecutableFileDialog {
public:
    QCoro::Task<QString> pickExecutable(QWidget *context, QString filterLabel) override
    {
        // The window of the context owns the dialog and may delete it during the wait below; the
        // QPointer then turns null instead of dangling.
        QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr);
        dialog->setObjectName(QStringLiteral("executable-file-dialog"));
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
#ifdef Q_OS_WIN
        dialog->setNameFilter(QStringLiteral("%1 (*.exe)").arg(filterLabel));
#else
        // The filter is the executable permission, which only the dialog's own file view can apply.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setNameFilter(QStringLiteral("%1 (*)").arg(filterLabel));
        // A native dialog takes no proxy model, so the option above has to be set before this
        // call. The dialog is the proxy's parent and deletes it.
        dialog->setProxyModel(new ExecutableFilesOnly(dialog));
#endif
        // open() returns at once and leaves the event loop running, where exec() would start a
        // nested loop; the answer arrives through finished.
        dialog->open();
        const int result = co_await qCoro(dialog.data(), &QDialog::finished);
        // With the dialog gone there is nothing to read, so the caller gets the same empty text as
        // after a cancel.
        if (!dialog) {
            co_return QString();
        }
        // The selection must be read before the dialog is given up for deletion. value(0) yields
        // an empty text should the list be empty.
        QString chosen = result == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString();
        // Deletion waits for the event loop, since this code may be resumed from within the
        // dialog's own finished signal.
        dialog->deleteLater();
        // Qt answers with slashes; a path rule is matched against the process's path as Windows writes it.
        co_return QDir::toNativeSeparators(chosen);
    }
};

QFont monoFont(int size)
{
    return AppTheme::makeFont(AppTheme::monoFamilies(), size, QFont::Normal);
}

QLabel *caption(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFont(AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold, 0.5));
    label->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    return label;
}

// Draws the icon at double resolution for sharp output on dense screens: size 24 gives a pixmap of
// 48 by 48 pixels that the painter still addresses as 24 by 24 units.
QIcon iconOf(const std::optional<QString> &path, int size)
{
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    // A new pixmap holds undefined pixels, so it is cleared before the icon is painted over it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    ExecutableIcon::paint(painter, QRectF(0, 0, size, size), path);
    return QIcon(pixmap);
}

// The text for lists and the summary: the full path where one is known, otherwise the process
// name.
QString shownPath(const PickedApp &app)
{
    return app.executablePath.value_or(app.processName);
}

} // namespace

const Provider<ExecutableFileDialog> executableFileDialogProvider { "executableFileDialog",
    [](ProviderContainer &) -> std::shared_ptr<ExecutableFileDialog> {
        return std::make_shared<SystemExecutableFileDialog>();
    } };

std::optional<PickedApp> AppPickerDialog::typedEntry(const QString &text)
{
    const QString value = text.trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    // Both separators are tested on every platform. "/usr/bin/foo" becomes an entry named foo that
    // also keeps the whole text as its path, which makes the full-path match available for it.
    if (value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\'))) {
        const QString file = executableFileName(value);
        // A path that yields no file name has no selection key, so it is turned down like blank
        // text.
        if (file.isEmpty()) {
            return std::nullopt;
        }
        return PickedApp { file, file, value, std::nullopt };
    }
    // A bare name such as " foo.exe " is trimmed to foo.exe and serves as both display name and
    // key. It has no path, so buildRules() matches it by process name even when full paths are
    // chosen.
    return PickedApp { value, value, std::nullopt, std::nullopt };
}

// The widgets start without a parent and get one when the layouts and stacks below take them in.
// m_installedLayout is built on m_installedPage, so the page must stay declared before the layout
// in the class: members are initialised in declaration order, not in the order of this list.
AppPickerDialog::AppPickerDialog(ProviderContainer &container, OverlayLayer *layer, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_layer(layer)
    , m_title(new QLabel)
    , m_count(new QLabel)
    , m_steps(new QStackedWidget)
    , m_tabs(new QTabBar)
    , m_tabPages(new QStackedWidget)
    , m_installedPage(new QWidget)
    , m_installedLayout(new QVBoxLayout(m_installedPage))
    , m_running(new QListWidget)
    , m_runningState(new QLabel)
    , m_manual(new QLineEdit)
    , m_manualList(new QListWidget)
    , m_manualEmpty(new QLabel)
    , m_actionPage(new QWidget)
    , m_secondary(new QPushButton)
    , m_primary(new QPushButton)
{
    setObjectName(QStringLiteral("app-picker-dialog"));
    // Header.
    auto *glyph = new QLabel;
    glyph->setPixmap(AppIcons::pixmap(QStringLiteral("app-window"), AppPalette::color(AppPalette::accentLight), 18));
    m_title->setObjectName(QStringLiteral("app-picker-title"));
    m_title->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    m_count->setObjectName(QStringLiteral("app-picker-count"));
    m_count->setStyleSheet(QStringLiteral("color: #60A5FA;"));
    auto *close = new QToolButton;
    close->setObjectName(QStringLiteral("app-picker-close"));
    close->setAutoRaise(true);
    close->setIcon(AppIcons::icon(QStringLiteral("x"), AppPalette::color(AppPalette::textSecondary)));
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(glyph);
    header->addWidget(m_title);
    header->addWidget(m_count);
    header->addStretch(1);
    header->addWidget(close);

    // Step one: the three sources.
    m_tabs->setObjectName(QStringLiteral("app-picker-tabs"));
    m_tabs->addTab(vesk::tr(layer, QStringLiteral("Installed apps"), QStringLiteral("已安装应用")));
    m_tabs->addTab(vesk::tr(layer, QStringLiteral("Running"), QStringLiteral("正在运行")));
    m_tabs->addTab(vesk::tr(layer, QStringLiteral("Manual input"), QStringLiteral("手动输入")));
    m_tabs->setExpanding(false);
    m_tabs->setDrawBase(false);

    m_installedPage->setObjectName(QStringLiteral("app-picker-installed"));
    m_installedLayout->setContentsMargins(0, 0, 0, 0);

    auto *runningPage = new QWidget;
    runningPage->setObjectName(QStringLiteral("app-picker-running"));
    auto *refresh = new QPushButton(vesk::tr(layer, QStringLiteral("Refresh"), QStringLiteral("刷新")));
    refresh->setObjectName(QStringLiteral("app-picker-refresh"));
    refresh->setIcon(AppIcons::icon(QStringLiteral("refresh-cw"), AppPalette::color(AppPalette::textSecondary)));
    auto *runningHead = new QHBoxLayout;
    runningHead->addWidget(new QLabel(
        vesk::tr(layer, QStringLiteral("Currently running processes"), QStringLiteral("当前正在运行的进程"))));
    runningHead->addStretch(1);
    runningHead->addWidget(refresh);
    m_running->setObjectName(QStringLiteral("app-picker-running-list"));
    // The rows share one line height and one icon size, so the view can measure a single row
    // instead of each of a long process list.
    m_running->setUniformItemSizes(true);
    m_running->setIconSize(QSize(24, 24));
    m_running->setFont(monoFont(12));
    m_runningState->setObjectName(QStringLiteral("app-picker-running-state"));
    m_runningState->setAlignment(Qt::AlignCenter);
    auto *runningColumn = new QVBoxLayout(runningPage);
    runningColumn->setContentsMargins(0, 8, 0, 0);
    runningColumn->addLayout(runningHead);
    runningColumn->addWidget(m_runningState);
    runningColumn->addWidget(m_running, 1);

    auto *manualPage = new QWidget;
    manualPage->setObjectName(QStringLiteral("app-picker-manual"));
    m_manual->setObjectName(QStringLiteral("app-picker-manual-input"));
    m_manual->setFont(monoFont(12));
#ifdef Q_OS_WIN
    m_manual->setPlaceholderText(vesk::tr(layer, QStringLiteral("chrome.exe or C:\\Program Files\\... .exe"),
        QStringLiteral("chrome.exe 或 C:\\Program Files\\... .exe")));
#else
    m_manual->setPlaceholderText(
        vesk::tr(layer, QStringLiteral("chrome or /usr/bin/..."), QStringLiteral("chrome 或 /usr/bin/...")));
#endif
    auto *browse = new QPushButton(vesk::tr(layer, QStringLiteral("Browse"), QStringLiteral("浏览")));
    browse->setObjectName(QStringLiteral("app-picker-browse"));
    browse->setIcon(AppIcons::icon(QStringLiteral("folder-open"), AppPalette::color(AppPalette::textSecondary)));
    auto *manualRow = new QHBoxLayout;
    manualRow->addWidget(m_manual, 1);
    manualRow->addWidget(browse);
    m_manualList->setObjectName(QStringLiteral("app-picker-manual-list"));
    m_manualList->setFont(monoFont(12));
    m_manualEmpty->setObjectName(QStringLiteral("app-picker-manual-empty"));
    m_manualEmpty->setText(
        vesk::tr(layer, QStringLiteral("No match entries added"), QStringLiteral("尚未添加任何匹配项")));
    m_manualEmpty->setAlignment(Qt::AlignCenter);
    m_manualEmpty->setStyleSheet(QStringLiteral("color: #78839A;"));
    auto *manualColumn = new QVBoxLayout(manualPage);
    manualColumn->setContentsMargins(0, 8, 0, 0);
    manualColumn->addWidget(
        new QLabel(vesk::tr(layer, QStringLiteral("Enter a process name or full path, then press Enter"),
            QStringLiteral("手动输入进程名或完整路径，回车添加"))));
    manualColumn->addLayout(manualRow);
    manualColumn->addWidget(m_manualEmpty);
    manualColumn->addWidget(m_manualList, 1);

    // The pages must be added in the order of the tabs above: showTab() uses the tab index as the
    // page index and also tests for 0 (installed) and 1 (running).
    m_tabPages->addWidget(m_installedPage);
    m_tabPages->addWidget(runningPage);
    m_tabPages->addWidget(manualPage);
    m_tabPages->setFixedHeight(380);
    auto *pickerStep = new QWidget;
    auto *pickerColumn = new QVBoxLayout(pickerStep);
    pickerColumn->setContentsMargins(0, 0, 0, 0);
    pickerColumn->addWidget(m_tabs);
    pickerColumn->addWidget(m_tabPages, 1);

    m_actionPage->setObjectName(QStringLiteral("app-picker-configure"));
    auto *actionScroll = new QScrollArea;
    actionScroll->setWidgetResizable(true);
    actionScroll->setFrameShape(QFrame::NoFrame);
    // The scroll area takes ownership of the page. The page itself stays for the dialog's life;
    // buildActionStep() replaces just its contents.
    actionScroll->setWidget(m_actionPage);
    // Index 0 is picking and index 1 is configuring, as showStep() expects.
    m_steps->addWidget(pickerStep);
    m_steps->addWidget(actionScroll);

    // Footer.
    m_secondary->setProperty("variant", QStringLiteral("text"));
    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    footer->addWidget(m_secondary);
    footer->addWidget(m_primary);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    column->addLayout(header);
    column->addWidget(m_steps, 1);
    column->addLayout(footer);

    connect(close, &QToolButton::clicked, this, [this] {
        if (m_layer) {
            m_layer->dismiss();
        }
    });
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) { showTab(index); });
    // This asks the shared process state for a new scan and does not touch the list; the list is
    // reloaded by the handler of the state's change signal below.
    connect(refresh, &QPushButton::clicked, this, [this] {
        if (m_container) {
            m_container->read(runningProcessesProvider)->refresh();
        }
    });
    // The roles are those set in loadRunning(): the name, then the path, then the icon path. An
    // empty text becomes "no value", because shownPath(), buildActionStep() and buildRules() take
    // a present path as a usable one.
    connect(m_running, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        PickedApp app;
        app.name = item->data(Qt::UserRole).toString();
        app.processName = app.name;
        const QString path = item->data(Qt::UserRole + 1).toString();
        const QString icon = item->data(Qt::UserRole + 2).toString();
        app.executablePath = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
        app.iconPath = icon.isEmpty() ? std::nullopt : std::optional<QString>(icon);
        toggle(app);
    });
    connect(m_manual, &QLineEdit::returnPressed, this, [this] {
        const auto entry = typedEntry(m_manual->text());
        // Blank input leaves the field as it is; an accepted entry clears it for the next one.
        if (!entry) {
            return;
        }
        toggle(*entry);
        m_manual->clear();
    });
    connect(browse, &QPushButton::clicked, this, [this] { this->browse(); });
    connect(m_manualList, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        // The key is copied out first, because toggle() rebuilds this list and thereby deletes the
        // clicked item.
        const QString key = item->data(Qt::UserRole).toString();
        for (const PickedApp &app : m_selected) {
            if (app.processName == key) {
                toggle(app);
                // The loop must end here: toggle() has just erased an element of the vector being
                // walked, which invalidates the iterators.
                return;
            }
        }
    });
    // One button serves as Cancel in step one and Back in step two. showStep() changes its text,
    // and m_configuring decides here what a click does; the primary button works the same way.
    connect(m_secondary, &QPushButton::clicked, this, [this] {
        if (m_configuring) {
            showStep(false);
        } else if (m_layer) {
            m_layer->dismiss();
        }
    });
    connect(m_primary, &QPushButton::clicked, this, [this] {
        if (m_selected.empty()) {
            return;
        }
        if (m_configuring) {
            submit();
        } else {
            showStep(true);
        }
    });
    RunningProcessesState *running = container.read(runningProcessesProvider).get();
    // Changes are ignored until the Running tab has been opened once, so the dialog starts no
    // process scan for a tab nobody looked at.
    connect(running, &Notifier::changed, this, [this] {
        if (m_runningLoaded) {
            loadRunning();
        }
    });
    showStep(false);
    // Tab 0 was already current before currentChanged was connected, so no signal will come for it
    // and the first load has to be started by hand.
    showTab(0);
}

// The single place where the selection changes. The process name alone is the key, so picking
// foo.exe in one tab and again in another removes it, even if the two picks carry different paths.
// New picks go to the end, which keeps the order that buildRules() follows.
void AppPickerDialog::toggle(const PickedApp &app)
{
    const auto found = std::find_if(m_selected.begin(), m_selected.end(),
        [&](const PickedApp &entry) { return entry.processName == app.processName; });
    if (found != m_selected.end()) {
        // The argument may refer to the very element erased here, as it does for clicks in the
        // manual list, so it must not be read after this line.
        m_selected.erase(found);
    } else {
        m_selected.push_back(app);
    }
    refreshHeader();
    refreshManualList();
    refreshRunning();
    // The grid exists once an installed-apps scan has succeeded. Until then there is nothing to
    // update, and loadInstalled() gives a new grid the current keys.
    if (m_grid) {
        QSet<QString> keys;
        for (const PickedApp &entry : m_selected) {
            keys.insert(entry.processName);
        }
        m_grid->setSelected(keys);
    }
}

void AppPickerDialog::showStep(bool configuring)
{
    m_configuring = configuring;
    m_steps->setCurrentIndex(configuring ? 1 : 0);
    m_title->setText(configuring ? vesk::tr(this, QStringLiteral("Configure rules"), QStringLiteral("配置规则"))
                                 : vesk::tr(this, QStringLiteral("Select apps"), QStringLiteral("选择应用")));
    // The object names change along with the role, so a lookup by name finds the back and save
    // buttons in step two, and cancel and next in step one.
    m_secondary->setObjectName(configuring ? QStringLiteral("app-picker-back") : QStringLiteral("app-picker-cancel"));
    m_secondary->setText(configuring ? vesk::tr(this, QStringLiteral("Back"), QStringLiteral("上一步"))
                                     : vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")));
    m_primary->setObjectName(configuring ? QStringLiteral("app-picker-save") : QStringLiteral("app-picker-next"));
    m_primary->setText(configuring ? vesk::tr(this, QStringLiteral("Save"), QStringLiteral("保存"))
                                   : vesk::tr(this, QStringLiteral("Next"), QStringLiteral("下一步")));
    if (configuring) {
        // The step is rebuilt on every entry because the selection may have changed since. The
        // match method, action and target live in members, so they survive going back and forth.
        buildActionStep();
    }
    refreshHeader();
}

void AppPickerDialog::refreshHeader()
{
    const bool any = !m_selected.empty();
    m_count->setVisible(any);
    m_count->setText(vesk::tr(this, QStringLiteral("Selected"), QStringLiteral("已选")) + QLatin1Char(' ')
        + QString::number(m_selected.size()));
    // With nothing selected neither Next nor Save can be pressed; the click handler and submit()
    // test for an empty selection as well.
    m_primary->setEnabled(any);
    m_primary->setStyleSheet(any ? QStringLiteral("QPushButton { border: 1px solid #3B82F6; }") : QString());
}

// The installed page is loaded afresh on each visit, while the running page is loaded on its first
// visit and afterwards follows the change signal.
void AppPickerDialog::showTab(int index)
{
    m_tabPages->setCurrentIndex(index);
    if (index == 0) {
        loadInstalled();
    } else if (index == 1 && !m_runningLoaded) {
        m_runningLoaded = true;
        loadRunning();
    }
}

void AppPickerDialog::loadInstalled()
{
    // The tab starts anew each time it is shown (an empty search).
    while (QLayoutItem *item = m_installedLayout->takeAt(0)) {
        // Taking an item out of a layout does not delete the widget it holds, so widget and item
        // are released separately. The stretch at the end is an item without a widget.
        if (item->widget()) {
            item->widget()->deleteLater();
        }
        delete item;
    }
    auto *spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("app-picker-installed-loading"));
    // Equal bounds turn the bar into a busy indicator, since the scan reports no progress.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedHeight(4);
    m_installedLayout->addWidget(spinner);
    m_installedLayout->addStretch(1);
    // The lambda captures nothing and takes its data as parameters, because those are copied into
    // the coroutine and outlive this call, whereas captures would die with the lambda object. The
    // shared pointer keeps the state alive during the scan.
    auto run = [](QPointer<AppPickerDialog> self, std::shared_ptr<InstalledAppsState> state) -> QCoro::Task<> {
        std::optional<std::vector<InstalledApp>> apps;
        QString failure;
        try {
            auto task = state->apps();
            apps = co_await std::move(task);
        } catch (const std::exception &error) {
            failure = errorText(error);
        }
        // The dialog may have been closed and destroyed during the scan.
        if (!self) {
            co_return;
        }
        // This removes the spinner, and also whatever another load has put here if the tab was
        // shown again meanwhile; the load that ends last fills the page.
        while (QLayoutItem *item = self->m_installedLayout->takeAt(0)) {
            if (item->widget()) {
                item->widget()->deleteLater();
            }
            delete item;
        }
        // apps is still empty only when the scan threw, so failure holds the reason. A successful
        // scan that found nothing goes on to the grid.
        if (!apps) {
            auto *error = new QLabel(vesk::tr(self.data(), QStringLiteral("Scan failed"), QStringLiteral("扫描失败"))
                + QStringLiteral(": ") + failure);
            error->setObjectName(QStringLiteral("app-picker-installed-error"));
            error->setStyleSheet(QStringLiteral("color: #EF4444;"));
            error->setWordWrap(true);
            self->m_installedLayout->addWidget(error);
            self->m_installedLayout->addStretch(1);
            co_return;
        }
        // The keys are collected after the wait, as the user can change the selection in the other
        // tabs while the scan runs.
        QSet<QString> keys;
        for (const PickedApp &entry : self->m_selected) {
            keys.insert(entry.processName);
        }
        QPointer<AppPickerDialog> guard = self;
        self->m_grid = new InstalledAppsGrid(*apps, keys, [guard](const InstalledApp &app) {
            if (guard) {
                guard->toggle(PickedApp { app.name, app.processName,
                    app.executablePath.isEmpty() ? std::nullopt : std::optional<QString>(app.executablePath),
                    app.iconPath });
            }
        });
        self->m_installedLayout->addWidget(self->m_grid, 1);
    };
    QCoro::connect(run(this, m_container->read(installedAppsProvider)), this, [] {});
}

void AppPickerDialog::loadRunning()
{
    // The placeholder appears on the first load only. Later loads find rows or an earlier text,
    // and those stay until the new result is in.
    if (m_running->count() == 0 && m_runningState->text().isEmpty()) {
        m_runningState->setText(QStringLiteral("…"));
    }
    auto run = [](QPointer<AppPickerDialog> self, std::shared_ptr<RunningProcessesState> state) -> QCoro::Task<> {
        std::optional<std::vector<RunningProcess>> processes;
        QString failure;
        try {
            auto task = state->processes();
            processes = co_await std::move(task);
        } catch (const std::exception &error) {
            failure = errorText(error);
        }
        if (!self) {
            co_return;
        }
        // A refresh replaces the previous list (or error) only when the new scan has ended.
        self->m_running->clear();
        if (!processes) {
            self->m_runningState->setText(
                vesk::tr(self.data(), QStringLiteral("Scan failed"), QStringLiteral("扫描失败")) + QStringLiteral(": ")
                + failure);
            self->m_runningState->setStyleSheet(QStringLiteral("color: #EF4444;"));
            self->m_runningState->show();
            co_return;
        }
        // An earlier failure may have left the label red.
        self->m_runningState->setStyleSheet(QString());
        if (processes->empty()) {
            self->m_runningState->setText(
                vesk::tr(self.data(), QStringLiteral("No processes detected"), QStringLiteral("未检测到进程")));
            self->m_runningState->show();
            co_return;
        }
        self->m_runningState->hide();
        for (const RunningProcess &process : *processes) {
            // The PID is for the eye alone. Clicks read the name from the item data, so the
            // visible text can change without affecting the key.
            auto *item
                = new QListWidgetItem(process.name + QStringLiteral("    PID ") + QString::number(process.processId));
            item->setData(Qt::UserRole, process.name);
            item->setData(Qt::UserRole + 1, process.executablePath);
            item->setData(Qt::UserRole + 2, process.iconPath);
            item->setIcon(
                iconOf(process.iconPath.isEmpty() ? std::nullopt : std::optional<QString>(process.iconPath), 24));
            // Without the selectable flag a click leaves no highlight, and the check mark is the
            // one sign of a picked row.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            self->m_running->addItem(item);
        }
        // A new item shows no check box until it is given a state, so this call both creates the
        // boxes and marks programs already selected.
        self->refreshRunning();
    };
    QCoro::connect(run(this, m_container->read(runningProcessesProvider)), this, [] {});
}

// Sets every row from m_selected. Rows are compared by process name, so three processes called
// foo.exe are checked and unchecked together. It also overrides a state the view changed itself
// when the click hit the check box.
void AppPickerDialog::refreshRunning()
{
    for (int i = 0; i < m_running->count(); ++i) {
        QListWidgetItem *item = m_running->item(i);
        const QString key = item->data(Qt::UserRole).toString();
        const bool on = std::any_of(
            m_selected.begin(), m_selected.end(), [&](const PickedApp &app) { return app.processName == key; });
        item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
}

// Lists the whole selection, including picks from the other two tabs, so any of them can be
// removed here by a click.
void AppPickerDialog::refreshManualList()
{
    m_manualList->clear();
    for (const PickedApp &app : m_selected) {
        auto *item = new QListWidgetItem(
            AppIcons::icon(QStringLiteral("check"), AppPalette::color(AppPalette::success)), shownPath(app));
        item->setData(Qt::UserRole, app.processName);
        item->setToolTip(vesk::tr(this, QStringLiteral("Remove"), QStringLiteral("移除")));
        m_manualList->addItem(item);
    }
    m_manualEmpty->setVisible(m_selected.empty());
    m_manualList->setVisible(!m_selected.empty());
}

void AppPickerDialog::buildActionStep()
{
    // A widget holds one layout at a time, so the old one must go before the new one is set.
    // Deleting it leaves the child widgets behind, hence the loop below.
    delete m_actionPage->layout();
    for (QWidget *child : m_actionPage->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        child->deleteLater();
    }
    auto *column = new QVBoxLayout(m_actionPage);
    // Inside its panel as step one's lists hold their rows, not against the panel's edges.
    column->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
    column->setSpacing(10);

    auto *summary = new QListWidget;
    summary->setObjectName(QStringLiteral("app-picker-summary"));
    summary->setIconSize(QSize(16, 16));
    summary->setMaximumHeight(160);
    for (const PickedApp &app : m_selected) {
        summary->addItem(
            new QListWidgetItem(iconOf(app.iconPath, 16), app.name + QStringLiteral(" · ") + shownPath(app)));
    }
    column->addWidget(summary);

    // The choice of match method makes sense when at least one program has a path. Otherwise it is
    // left out and buildRules() falls back to process names.
    const bool anyPath = std::any_of(
        m_selected.begin(), m_selected.end(), [](const PickedApp &app) { return app.executablePath.has_value(); });
    if (anyPath) {
        column->addWidget(caption(vesk::tr(this, QStringLiteral("Match method"), QStringLiteral("匹配方式"))));
        auto *byName = new QRadioButton(
            vesk::tr(this, QStringLiteral("Process name (recommended)"), QStringLiteral("进程名（推荐）")));
        byName->setObjectName(QStringLiteral("app-picker-match-name"));
        auto *byPath = new QRadioButton(vesk::tr(this, QStringLiteral("Full path"), QStringLiteral("完整路径")));
        byPath->setObjectName(QStringLiteral("app-picker-match-path"));
        // The buttons get their state before the signal is connected, so building the page does
        // not write to m_useFullPath.
        byName->setChecked(!m_useFullPath);
        byPath->setChecked(m_useFullPath);
        auto *group = new QButtonGroup(m_actionPage);
        group->addButton(byName);
        group->addButton(byPath);
        // One connection is enough: the two buttons exclude each other, so this one reports true
        // when chosen and false when the other is.
        connect(byPath, &QRadioButton::toggled, this, [this](bool on) { m_useFullPath = on; });
        auto *row = new QHBoxLayout;
        row->addWidget(byName);
        row->addWidget(byPath);
        row->addStretch(1);
        column->addLayout(row);
    }

    column->addWidget(caption(vesk::tr(this, QStringLiteral("Action"), QStringLiteral("动作"))));
    auto *actions = new QHBoxLayout;
    auto *actionGroup = new QButtonGroup(m_actionPage);
    // Created ahead of the action buttons because their handlers capture it; its contents follow
    // further down.
    QWidget *targetBox = new QWidget;
    for (ProcessRuleAction action :
        { ProcessRuleAction::proxy, ProcessRuleAction::direct, ProcessRuleAction::reject }) {
        auto *option = new QRadioButton(processRuleActionLabel(action));
        option->setObjectName(QStringLiteral("app-picker-action-") + processRuleActionKey(action));
        option->setChecked(m_action == action);
        actionGroup->addButton(option);
        connect(option, &QRadioButton::toggled, this, [this, action, targetBox](bool on) {
            // A change of action fires twice, once for the button switched off and once for the
            // one switched on; only the latter carries the new action.
            if (on) {
                m_action = action;
                targetBox->setVisible(action == ProcessRuleAction::proxy);
            }
        });
        actions->addWidget(option);
    }
    actions->addStretch(1);
    column->addLayout(actions);

    auto *targetColumn = new QVBoxLayout(targetBox);
    targetColumn->setContentsMargins(0, 0, 0, 0);
    targetColumn->addWidget(caption(vesk::tr(this, QStringLiteral("Target node"), QStringLiteral("目标节点"))));
    auto *target = new DesktopDropdown<QString>;
    target->setObjectName(QStringLiteral("app-picker-target"));
    target->setFixedWidth(260);
    const auto nodes = m_container->read(availableSwitchNodesProvider);
    const auto fillTargets = [this, target, nodes] {
        std::vector<DesktopDropdownOption<QString>> options {
            { QStringLiteral("Auto"), QStringLiteral("Auto"), std::nullopt, true },
            { QStringLiteral("Fallback"), QStringLiteral("Fallback"), std::nullopt, true },
        };
        for (const auto &node : nodes->value()) {
            options.push_back({ node.name, node.name, std::nullopt, true });
        }
        // A node chosen earlier may have left the list, and then no value is passed as current.
        // m_target keeps its name, so the choice shows again if a later change brings the node
        // back.
        const bool known = std::any_of(
            options.begin(), options.end(), [this](const auto &option) { return option.value == m_target; });
        target->rebuild(known ? std::optional<QString>(m_target) : std::nullopt, std::move(options),
            [this, target](const QString &value) {
                m_target = value;
                target->setValue(value);
            });
    };
    fillTargets();
    // The dropdown is the context of the connection, so updates stop when the step is rebuilt and
    // the old dropdown is deleted.
    connect(nodes.get(), &Notifier::changed, target, fillTargets);
    targetColumn->addWidget(target);
    targetBox->setVisible(m_action == ProcessRuleAction::proxy);
    column->addWidget(targetBox);
    column->addStretch(1);
}

std::vector<ProcessRule> AppPickerDialog::buildRules() const
{
    std::vector<ProcessRule> rules;
    for (const PickedApp &app : m_selected) {
        // Decided per program. With full paths chosen, a browsed C:\Apps\a.exe gives a path rule,
        // while a typed b.exe in the same selection gives a process name rule.
        const bool byPath = m_useFullPath && app.executablePath.has_value();
        rules.emplace_back(app.name, byPath ? RuleMatchType::processPath : RuleMatchType::processName,
            byPath ? *app.executablePath : app.processName, m_action,
            m_action == ProcessRuleAction::proxy ? std::optional<QString>(m_target) : std::nullopt, app.iconPath,
            app.executablePath);
    }
    return rules;
}

void AppPickerDialog::browse()
{
    auto run = [](QPointer<AppPickerDialog> self, std::shared_ptr<ExecutableFileDialog> dialog) -> QCoro::Task<> {
        try {
            auto ask = dialog->pickExecutable(
                self, vesk::tr(self.data(), QStringLiteral("Executable programs"), QStringLiteral("可执行程序")));
            const QString chosen = co_await std::move(ask);
            // An empty text means the choice was cancelled; the picker itself may also have been
            // closed while the file dialog was open.
            if (chosen.isEmpty() || !self) {
                co_return;
            }
            const QString path = chosen.trimmed();
            const QString file = executableFileName(path);
            if (path.isEmpty() || file.isEmpty()) {
                co_return;
            }
            self->m_manual->clear();
            // The file name becomes both display name and key, as with a typed path, so browsing
            // and typing the same file count as one pick.
            self->toggle(PickedApp { file, file, path, std::nullopt });
        } catch (const std::exception &error) {
            if (self) {
                showSnackBar(self,
                    vesk::tr(self.data(), QStringLiteral("Unable to select file"), QStringLiteral("选择文件失败"))
                        + QStringLiteral(": ") + errorText(error));
            }
        }
    };
    QCoro::connect(run(this, m_container->read(executableFileDialogProvider)), this, [] {});
}

void AppPickerDialog::submit()
{
    if (m_selected.empty() || !m_container) {
        return;
    }
    auto run = [](QPointer<AppPickerDialog> self, std::shared_ptr<ProcessRulesNotifier> rules) -> QCoro::Task<> {
        const QString added = vesk::tr(self.data(), QStringLiteral("Added"), QStringLiteral("已添加"));
        // The window is noted before the wait because the message is shown after the dialog has
        // been dismissed and can no longer serve as its anchor.
        QPointer<QWidget> window = self->window();
        try {
            std::vector<ProcessRule> batch = self->buildRules();
            // Counted now, since the vector is moved away on the next line.
            const std::size_t count = batch.size();
            auto task = rules->addBatch(std::move(batch));
            co_await std::move(task);
            if (!self) {
                co_return;
            }
            // The layer is dismissed only after the batch has been added; an exception skips this
            // and leaves the dialog up.
            if (self->m_layer) {
                self->m_layer->dismiss();
            }
            const QString unit = trCount(
                self.data(), qint64(count), QStringLiteral("rule"), QStringLiteral("rules"), QStringLiteral("条规则"));
            showSnackBar(window, added + QLatin1Char(' ') + QString::number(count) + QLatin1Char(' ') + unit);
        } catch (const std::exception &error) {
            // The dialog stays open with its selection; the failure is said rather than swallowed.
            if (self) {
                showSnackBar(window, errorText(error));
            }
        }
    };
    QCoro::connect(run(this, m_container->read(processRulesProvider)), this, [] {});
}

void AppPickerDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(AppPalette::color(AppPalette::surface));
    // The outline is centred on the path, so the half-unit inset puts a pen of width 1 exactly on
    // the outermost pixels: at a width of 720 the path runs from 0.5 to 719.5 and the stroke
    // covers 0 to 1 and 719 to 720.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

namespace {

// Joins two signals of the layer into one that a coroutine can await. Q_OBJECT in a source file is
// why the moc output is included at the very end.
class PickerClosed : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void closed();
};

} // namespace

QCoro::Task<> showAppPickerDialog(QWidget *context, ProviderContainer &container)
{
    if (!context) {
        co_return;
    }
    QPointer<OverlayLayer> layer = new OverlayLayer(context, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);
    // The layer is passed twice: as the thing the dialog dismisses and as its parent, which
    // deletes the dialog along with itself.
    auto *dialog = new AppPickerDialog(container, layer, layer);
    layer->centerContent(dialog, QSize(720, 640), 24);
    PickerClosed gone;
    // Either signal ends the wait, so the caller is not left hanging if the layer is destroyed
    // without being dismissed, for example together with its window. Queued delivery means the
    // caller resumes from the event loop and not in the middle of the layer's dismissal or
    // destructor.
    QObject::connect(layer.data(), &OverlayLayer::dismissed, &gone, &PickerClosed::closed, Qt::QueuedConnection);
    QObject::connect(layer.data(), &QObject::destroyed, &gone, &PickerClosed::closed, Qt::QueuedConnection);
    co_await qCoro(&gone, &PickerClosed::closed);
}

} // namespace vesk

#include "app_picker_dialog.moc"
