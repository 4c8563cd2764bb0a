/*
 * Builds the settings page's update section and runs its two manual checks, one for the
 * application and one for the rule data. Both checks are coroutines started by a tap. Each sets
 * its own flag, lets refreshRows turn that flag into the look and the tap action of its row, and
 * clears the flag when it is through. Since the page can be destroyed during any wait, they test a
 * QPointer to the tab before touching it again. A rule-data check that finds something asks for
 * confirmation and then hands its result to GeoDataUpdateDialog, which starts the installation in
 * its constructor and redraws itself from the service's status reports.
 */
#include "client/features/settings/ui/update_tab.h"

#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/settings/ui/app_update_front_end.h"
#include "client/features/settings/ui/setting_rows.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_theme.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesk {

QCoro::Task<AppUpdateOffer> NoAppUpdater::check()
{
    // The unreachable co_return below makes this function a coroutine. The exception is therefore
    // kept in the returned task and comes out where the caller awaits it, not at the call itself.
    throw AppException(QStringLiteral("This build has no updater"));
    co_return AppUpdateOffer {};
}

QString formatDataFileSize(qint64 bytes)
{
    // 1536 bytes give "1.5 KB" and 1048576 give "1.0 MB". The unit is chosen before rounding, so
    // 1048575 bytes still read "1024.0 KB".
    if (bytes < 1048576) {
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    }
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

namespace {

// Makes a new widget at each call, without a parent; refreshRows hands it straight to the row as
// its trailing widget.
QWidget *spinner()
{
    auto *indicator = new BusyIndicator;
    indicator->setObjectName(QStringLiteral("settings-geo-data-spinner"));
    indicator->setFixedSize(16, 16);
    return indicator;
}

} // namespace

UpdateTab::UpdateTab(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_storage(container.read(appStorageProvider))
    , m_geoRow(nullptr)
    , m_appRow(nullptr)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // The switch callbacks below capture this shared pointer and not the tab, so storing a
    // preference does not depend on any member of the page.
    std::shared_ptr<AppStorage> storage = m_storage;

    auto *automatic = new SettingSection({ QStringLiteral("Automatic updates"), QStringLiteral("自动更新") });
    automatic->setObjectName(QStringLiteral("settings-section-automatic-updates"));
    // Each switch starts from the value in the store and writes back through its callback. The tab
    // keeps no copy of these two preferences.
    automatic->addRow(new SettingRow({ QStringLiteral("Check at startup"), QStringLiteral("启动时检查更新") },
        TextPair { QStringLiteral("Check for a new version whenever Vesk starts."),
            QStringLiteral("每次启动 Vesk 时检查新版本，找到后弹窗提示") },
        storedSwitch(
            storage->autoCheckUpdate(),
            [storage](bool value) -> QCoro::Task<> {
                QCoro::Task<> storing = storage->setAutoCheckUpdate(value);
                co_await std::move(storing);
            },
            QStringLiteral("settings-auto-check-update"))));
    automatic->addRow(new SettingRow({ QStringLiteral("Download automatically"), QStringLiteral("自动后台下载") },
        TextPair { QStringLiteral("Download a new installer in the background automatically."),
            QStringLiteral("检测到新版本后无需确认，立即在后台下载安装包") },
        storedSwitch(
            storage->autoDownloadUpdate(),
            [storage](bool value) -> QCoro::Task<> {
                QCoro::Task<> storing = storage->setAutoDownloadUpdate(value);
                co_await std::move(storing);
            },
            QStringLiteral("settings-auto-download-update"))));
    column->addWidget(automatic);

    auto *geo = new SettingSection({ QStringLiteral("GeoIP / GeoSite data"), QStringLiteral("GeoIP / GeoSite 数据") });
    geo->setObjectName(QStringLiteral("settings-section-geo-data"));
    // Made without a trailing widget or a tap action; refreshRows at the end of the constructor
    // supplies both.
    m_geoRow = new SettingRow({ QStringLiteral("Update GEOIP / GEOSITE"), QStringLiteral("更新 GEOIP / GEOSITE") },
        TextPair { QStringLiteral("Compare local data with the latest release. Updates apply on the next connection."),
            QStringLiteral("检测本地数据文件并与最新版本比较，更新文件将在下次连接时生效") });
    m_geoRow->setObjectName(QStringLiteral("settings-geo-data"));
    geo->addRow(m_geoRow);
    column->addWidget(geo);

    auto *client = new SettingSection({ QStringLiteral("Vesk client"), QStringLiteral("Vesk 客户端") });
    client->setObjectName(QStringLiteral("settings-section-client"));
    auto *version = new QLabel(QStringLiteral("v") + QCoreApplication::applicationVersion());
    version->setObjectName(QStringLiteral("settings-app-version"));
    version->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 12, QFont::Normal));
    version->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    client->addRow(new SettingRow({ QStringLiteral("Current version"), QStringLiteral("当前版本") },
        TextPair { QStringLiteral("Use the button on the right to check manually."),
            QStringLiteral("点击右侧按钮手动检查更新") },
        version));
    m_appRow = new SettingRow({ QStringLiteral("Check for updates"), QStringLiteral("检查 App 更新") },
        TextPair { QStringLiteral("Compare versions and show the update dialog when available."),
            QStringLiteral("比较当前版本，发现新版时显示升级对话框") },
        new SettingChevron({ QStringLiteral("Check"), QStringLiteral("检查") }));
    m_appRow->setObjectName(QStringLiteral("settings-app-update"));
    client->addRow(m_appRow);
    column->addWidget(client);
    // Must come after both rows exist, because it uses m_geoRow and m_appRow without testing them.
    refreshRows();
}

// Derives both rows from the two flags, so it has to be called after every change of m_checkingGeo
// or m_checkingApp. Calling it more often than needed does no harm beyond replacing the trailing
// widget.
void UpdateTab::refreshRows()
{
    if (m_checkingGeo) {
        m_geoRow->setTrailing(spinner());
        // An empty action takes the tap away while the check runs. The guard at the start of the
        // check is the second barrier, for a call that arrives by another way.
        m_geoRow->setTapAction({});
    } else {
        m_geoRow->setTrailing(new SettingChevron({ QStringLiteral("Check for updates"), QStringLiteral("检查更新") }));
        // The returned task is dropped on purpose: a QCoro task starts running at the call and
        // goes on without anyone holding it.
        m_geoRow->setTapAction([this] { checkGeoDataUpdates(); });
    }
    // The application row keeps its chevron during a check and loses just its tap action; the
    // progress is told by a snack bar instead.
    if (m_checkingApp) {
        m_appRow->setTapAction({});
    } else {
        m_appRow->setTapAction([this] { checkAppUpdate(); });
    }
}

QCoro::Task<> UpdateTab::checkAppUpdate()
{
    // m_container is a QPointer, so it reads as null once the container has been destroyed. A
    // disposed container is tested separately, as the object may still exist then.
    if (m_checkingApp || !m_container || m_container->isDisposed()) {
        co_return;
    }
    // Must be taken before the first wait. After each co_await below, members and widgets may be
    // used only once this pointer has been tested.
    QPointer<UpdateTab> self(this);
    std::shared_ptr<AppUpdateFrontEnd> updates = m_container->read(appUpdateFrontEndProvider);
    // An offer that is already at hand is shown even in a build that cannot check, so the refusal
    // needs both conditions.
    if (!updates->currentTask() && !updates->checksUpdates()) {
        // No host of the makers' API in this build: a check could only fail, so the tab says that instead.
        showSnackBar(this,
            vesk::tr(this, QStringLiteral("This build of Vesk checks no updates"),
                QStringLiteral("此版本的 Vesk 不检查更新")));
        co_return;
    }
    // Set before the first suspension, so that a second call made while this one waits is turned
    // away by the guard above.
    m_checkingApp = true;
    refreshRows();
    showSnackBar(this, vesk::tr(this, QStringLiteral("Checking..."), QStringLiteral("正在检查...")));
    try {
        // An offer the front end already holds is reused, and no new check is made. Only without
        // one does the coroutine wait for check().
        std::optional<AppUpdateOffer> offer = updates->currentTask();
        if (!offer) {
            QCoro::Task<AppUpdateOffer> checking = updates->check();
            offer = co_await std::move(checking);
        }
        if (self) {
            if (offer->hasUpdate) {
                // The dialog's task is awaited inside the try block. The row therefore stays
                // without a tap action until that task completes, and a failure of the dialog is
                // reported like a failed check.
                QCoro::Task<> dialog = updates->showUpdateDialog(this, *offer);
                co_await std::move(dialog);
            } else {
                showSnackBar(
                    this, vesk::tr(this, QStringLiteral("Vesk is up to date"), QStringLiteral("已是最新版本")));
            }
        }
    } catch (...) {
        // If the page went away during the wait, the failure is dropped, since there is no widget
        // left to show it over.
        if (self) {
            showSnackBar(this,
                vesk::tr(this, QStringLiteral("Check failed"), QStringLiteral("检查失败")) + QStringLiteral(": ")
                    + settingsFailureText(std::current_exception()));
        }
    }
    // Reached after success and failure alike. Without this reset the row would stay inert for the
    // rest of the page's life.
    if (self) {
        m_checkingApp = false;
        refreshRows();
    }
}

QCoro::Task<> UpdateTab::checkGeoDataUpdates()
{
    if (m_checkingGeo || !m_container || m_container->isDisposed()) {
        co_return;
    }
    QPointer<UpdateTab> self(this);
    std::shared_ptr<GeoDataUpdateService> service = m_container->read(geoDataUpdateServiceProvider);
    m_checkingGeo = true;
    refreshRows();
    GeoDataUpdateCheck result;
    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and reporting it below waits for a message dialog.
    std::exception_ptr failure;
    try {
        QCoro::Task<GeoDataUpdateCheck> checking = service->checkForUpdates();
        result = co_await std::move(checking);
    } catch (...) {
        failure = std::current_exception();
    }
    // Covers both outcomes: with the page gone, neither a result nor a failure has a place to be
    // shown.
    if (!self) {
        co_return;
    }
    // On this path the flag is cleared after the message's task completes, so the spinner stays
    // behind the message. The tab must be tested again then, because the message was another wait.
    if (failure) {
        QCoro::Task<> message = showSettingsMessage(this,
            vesk::tr(this, QStringLiteral("GEO data check failed"), QStringLiteral("检查 GEO 数据失败")),
            settingsFailureText(failure));
        co_await std::move(message);
        if (self) {
            m_checkingGeo = false;
            refreshRows();
        }
        co_return;
    }
    // Cleared before the dialogs of the two remaining paths. The waits below do not touch the
    // tab's state again, so they need no reset afterwards.
    m_checkingGeo = false;
    refreshRows();
    // With nothing to update, every checked file is listed with its local size; a file of 5242880
    // bytes appears as its name, two spaces and "5.0 MB".
    if (!result.updateAvailable()) {
        QStringList lines;
        for (const GeoDataFileUpdate &file : result.files) {
            lines << file.name + QStringLiteral("  ") + formatDataFileSize(file.localSize);
        }
        QCoro::Task<> message = showSettingsMessage(this,
            vesk::tr(this, QStringLiteral("GEO data is up to date"), QStringLiteral("GEO 数据已是最新版本")),
            lines.join(QLatin1Char('\n')));
        co_await std::move(message);
        co_return;
    }
    QStringList names;
    // Uses updates() and not files, so the question names what would be replaced and leaves out
    // files that are current.
    for (const GeoDataFileUpdate &file : result.updates()) {
        names << file.name;
    }
    ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("GEO data update available"),
                                   QStringLiteral("发现 GEO 数据更新")),
        names.join(QLatin1Char('\n')), vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
        vesk::tr(this, QStringLiteral("Update"), QStringLiteral("更新")), false };
    QCoro::Task<bool> asking = showConfirmDialog(this, texts);
    const bool confirmed = co_await std::move(asking);
    // Declining and losing the page during the question end the same way, with nothing installed.
    if (!confirmed || !self) {
        co_return;
    }
    // The dialog gets the very result the user has just confirmed, so the installation works from
    // that check and not from a new one.
    QCoro::Task<> progress = GeoDataUpdateDialog::show(this, service, result);
    co_await std::move(progress);
}

// ---- GeoDataUpdateDialog

GeoDataUpdateDialog::GeoDataUpdateDialog(
    std::shared_ptr<GeoDataUpdateService> service, GeoDataUpdateCheck check, QWidget *parent)
    : QWidget(parent)
    , m_service(std::move(service))
    , m_status(m_service->status())
    , m_title(new QLabel)
    , m_bar(new QProgressBar)
    , m_line(new QLabel)
    , m_close(new QPushButton)
{
    // m_status is initialised from the member m_service, as the parameter has been moved from by
    // then. This relies on m_service being declared before m_status in the class.
    setObjectName(QStringLiteral("geo-data-update-dialog"));
    setFixedWidth(420);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    m_title->setObjectName(QStringLiteral("geo-data-update-title"));
    m_title->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    m_title->setWordWrap(true);
    m_bar->setObjectName(QStringLiteral("geo-data-update-progress"));
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    m_line->setObjectName(QStringLiteral("geo-data-update-line"));
    m_line->setWordWrap(true);
    // Makes the line selectable, so that a failure text can be copied out of the dialog.
    m_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_close->setObjectName(QStringLiteral("geo-data-update-close"));
    column->addWidget(m_title);
    column->addWidget(m_bar);
    column->addSpacing(4);
    column->addWidget(m_line);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    column->addLayout(buttons);
    // Connected before install() runs, so reports sent right at the start of the installation are
    // not missed. With the dialog as context, the connection ends when the dialog is destroyed.
    connect(m_service.get(), &GeoDataUpdateService::statusChanged, this,
        [this](const GeoDataUpdateStatus &status) { showStatus(status); });
    showStatus(m_status);
    // The task is not kept. The installation starts here and runs on by itself, and install()
    // checks whether the dialog still exists when it ends.
    install(std::move(check));
}

QCoro::Task<> GeoDataUpdateDialog::install(GeoDataUpdateCheck check)
{
    QPointer<GeoDataUpdateDialog> self(this);
    // A local owner: the coroutine can outlive the dialog, and m_service would go with it.
    std::shared_ptr<GeoDataUpdateService> service = m_service;
    QCoro::Task<GeoDataUpdateStatus> installing = service->installUpdates(std::move(check));
    const GeoDataUpdateStatus status = co_await std::move(installing);
    if (self) {
        // Must be set before showStatus, which reads it, also through failed(), to choose between
        // the running, complete and failed looks.
        m_finished = true;
        showStatus(status);
    }
}

bool GeoDataUpdateDialog::failed() const
{
    // An error counts only after the end, so one reported on the way leaves the running look. An
    // error of blanks alone counts as none, and the dialog then says the update is complete.
    return m_finished && m_status.error && !m_status.error->trimmed().isEmpty();
}

void GeoDataUpdateDialog::showStatus(const GeoDataUpdateStatus &status)
{
    // Stored first, because failed() reads the member and not the argument. The constructor passes
    // m_status itself, which makes this a plain self-assignment.
    m_status = status;
    // Asked before m_finished, since a failed installation is finished too and would otherwise be
    // shown as complete.
    if (failed()) {
        m_title->setText(vesk::tr(this, QStringLiteral("GEO data update failed"), QStringLiteral("GEO 数据更新失败")));
        m_line->setText(m_status.error->trimmed());
        m_line->setStyleSheet(QStringLiteral("color: #EF4444;"));
    } else if (m_finished) {
        m_title->setText(
            vesk::tr(this, QStringLiteral("GEO data update complete"), QStringLiteral("GEO 数据更新完成")));
        m_line->setText(vesk::tr(this, QStringLiteral("Applies after reconnecting"), QStringLiteral("重新连接后生效")));
        m_line->setStyleSheet(QString());
    } else {
        m_title->setText(vesk::tr(this, QStringLiteral("Updating GEO data"), QStringLiteral("正在更新 GEO 数据")));
        QString line = m_status.fileName.isEmpty() ? QStringLiteral("GEOIP / GEOSITE") : m_status.fileName;
        // A total below 1 means that no size is known, so the percentage is left out; the bar
        // below uses the same limit.
        if (m_status.total >= 1) {
            line += QStringLiteral("  ") + QString::number(m_status.percent()) + QStringLiteral("%");
        }
        m_line->setText(line);
        m_line->setStyleSheet(QString());
    }
    m_bar->setVisible(!m_finished);
    if (m_status.total < 1) {
        // Qt shows a range from 0 to 0 as a busy bar without a position.
        m_bar->setRange(0, 0);
    } else {
        m_bar->setRange(0, 1000);
        // The bar counts in thousandths: 512 of 2048 bytes give 0.25 and thus 250. The clamp keeps
        // the value at 1000 if more arrives than was announced.
        m_bar->setValue(int(std::clamp(double(m_status.received) / double(m_status.total), 0.0, 1.0) * 1000));
    }
    // Hidden until the end, so the dialog offers no way to close it while the installation runs.
    m_close->setVisible(m_finished);
    m_close->setText(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
}

QString GeoDataUpdateDialog::titleText() const
{
    return m_title->text();
}

QString GeoDataUpdateDialog::lineText() const
{
    return m_line->text();
}

QCoro::Task<> GeoDataUpdateDialog::show(
    QWidget *context, std::shared_ptr<GeoDataUpdateService> service, GeoDataUpdateCheck check)
{
    // Without a context there is no window to open over; the task completes at once and the
    // installation is not started.
    if (!context) {
        co_return;
    }
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *card = new SettingsDialogCard;
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    scope->setContent(card);
    // The dialog is made inside the scope so that its texts take the page's language from the start.
    auto *dialog = new GeoDataUpdateDialog(std::move(service), std::move(check), card);
    cardColumn->addWidget(dialog);
    QPointer<OverlayLayer> layer = openSettingsDialog(context, scope, QSize(420, 260), false);
    QObject::connect(dialog->closeButton(), &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    // Keeps the returned task pending until the overlay has closed, which is what lets
    // checkGeoDataUpdates wait for the whole dialog.
    co_await settingsDialogClosed(layer.data());
}

} // namespace vesk
