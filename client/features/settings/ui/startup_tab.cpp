/*
 * Shows whether the app starts at sign-in, as the system reports it, together with two plain
 * stored switches. The system's registration is the authority and AppStorage holds a copy, shown
 * until the first read succeeds. That read starts when the tab is first shown; refreshLaunchRow
 * then turns the outcome into subtitle, tap action and switch action. Coroutines copy the service
 * and storage pointers before waiting and check a guarded pointer before touching the tab again.
 */
#include "client/features/settings/ui/startup_tab.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/settings/state/launch_at_sign_in.h"
#include "client/features/settings/ui/setting_rows.h"

#include <QPointer>
#include <QVBoxLayout>

namespace vesk {

namespace {

const QString kUpdateFailed = QStringLiteral("Unable to update the system startup entry");

} // namespace

// The launch switch starts with a placeholder value and no action; refreshLaunchRow supplies both
// at the end of the constructor.
StartupTab::StartupTab(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_storage(container.read(appStorageProvider))
    , m_service(container.read(startupRegistrationServiceProvider))
    , m_launchRow(nullptr)
    , m_launchSwitch(settingsSwitch(false, {}))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto *launch = new SettingSection({ QStringLiteral("Launch at startup"), QStringLiteral("开机启动") });
    launch->setObjectName(QStringLiteral("settings-section-launch"));
    m_launchSwitch->setObjectName(QStringLiteral("settings-launch-at-startup"));
    m_launchRow = new SettingRow(
        { QStringLiteral("Launch Vesk at startup"), QStringLiteral("开机自启动 Vesk") }, std::nullopt, m_launchSwitch);
    m_launchRow->setObjectName(QStringLiteral("settings-launch-at-startup-row"));
    launch->addRow(m_launchRow);
    column->addWidget(launch);

    std::shared_ptr<AppStorage> storage = m_storage;
    auto *behavior = new SettingSection({ QStringLiteral("Startup behavior"), QStringLiteral("启动后行为") });
    behavior->setObjectName(QStringLiteral("settings-section-startup-behavior"));
    behavior->addRow(new SettingRow({ QStringLiteral("Connect automatically"), QStringLiteral("启动后自动连接") },
        TextPair { QStringLiteral("Load the last used node and start Mihomo when Vesk is ready."),
            QStringLiteral("应用就绪后自动加载上次使用的节点并启动 mihomo") },
        storedSwitch(
            storage->autoConnectOnStart(),
            [storage](bool value) -> QCoro::Task<> {
                QCoro::Task<> storing = storage->setAutoConnectOnStart(value);
                co_await std::move(storing);
            },
            QStringLiteral("settings-auto-connect"))));
    behavior->addRow(new SettingRow({ QStringLiteral("Start in tray"), QStringLiteral("启动到托盘") },
        TextPair { QStringLiteral("Show only the system tray icon without opening the main window."),
            QStringLiteral("应用启动后只在系统托盘显示，不弹出主窗口") },
        storedSwitch(
            storage->startMinimized(),
            [storage](bool value) -> QCoro::Task<> {
                QCoro::Task<> storing = storage->setStartMinimized(value);
                co_await std::move(storing);
            },
            QStringLiteral("settings-start-minimized"))));
    column->addWidget(behavior);
    // Comes last because it uses m_launchRow, which is null until the row is created above.
    refreshLaunchRow();
}

void StartupTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The flag is never reset, so showing the tab again does not repeat the read; after a failure
    // the retry is a click on the row.
    if (!m_readStarted) {
        m_readStarted = true;
        readRegistration();
    }
}

void StartupTab::refreshLaunchRow()
{
    if (m_readFailed) {
        m_launchRow->setSubtitle(TextPair { QStringLiteral("Could not read the system startup entry. Click to retry."),
            QStringLiteral("读取系统启动项失败，点击此处重试") });
        m_launchRow->setTapAction([this] { readRegistration(); });
    } else {
        m_launchRow->setSubtitle(TextPair {
            QStringLiteral("Start Vesk automatically after signing in"), QStringLiteral("登录系统后自动启动 Vesk") });
        m_launchRow->setTapAction({});
    }
    bool stored = false;
    try {
        stored = m_storage->launchAtStartup();
    } catch (const std::exception &) { }
    // The registration wins once known: if storage says true but the system reported false, the
    // switch shows false. Before that the stored value is shown, or false if it cannot be read.
    m_launchSwitch->setValue(m_registration.value_or(stored));
    // Only a known registration gives the switch an action, so the system entry is not changed
    // from here before its state has been read.
    if (m_registration) {
        QPointer<StartupTab> self(this);
        m_launchSwitch->setAction([self](bool wanted) -> QCoro::Task<> {
            if (self) {
                QCoro::Task<> setting = self->setRegistration(wanted);
                co_await std::move(setting);
            }
        });
    } else {
        m_launchSwitch->setAction({});
    }
}

// Asks the system, copies the answer to storage, then updates the row. Its callers drop the task,
// so failures are turned into the retry state instead of being thrown on.
QCoro::Task<> StartupTab::readRegistration()
{
    QPointer<StartupTab> self(this);
    std::shared_ptr<StartupRegistrationService> service = m_service;
    std::shared_ptr<AppStorage> storage = m_storage;
    try {
        QCoro::Task<bool> reading = service->isEnabled();
        const bool enabled = co_await std::move(reading);
        if (!self) {
            co_return;
        }
        // Stored before the members change. If the write throws, m_registration stays empty and
        // the row offers a retry, even though the system read itself worked.
        QCoro::Task<> storing = storage->setLaunchAtStartup(enabled);
        co_await std::move(storing);
        if (self) {
            m_registration = enabled;
            m_readFailed = false;
            refreshLaunchRow();
        }
    } catch (...) {
        if (self) {
            m_readFailed = true;
            refreshLaunchRow();
        }
    }
}

// Changes the entry, then reads it back, and counts as done only when both agree. A failure leaves
// as an exception for the switch that awaits this task.
QCoro::Task<> StartupTab::setRegistration(bool wanted)
{
    QPointer<StartupTab> self(this);
    std::shared_ptr<StartupRegistrationService> service = m_service;
    std::shared_ptr<AppStorage> storage = m_storage;
    QCoro::Task<bool> changing = wanted ? service->enable() : service->disable();
    const bool changed = co_await std::move(changing);
    if (changed) {
        QCoro::Task<bool> reading = service->isEnabled();
        const bool now = co_await std::move(reading);
        // If enable() returns true but isEnabled() then says false, wanted is true and now is
        // false, so nothing is stored and the exception below is thrown.
        if (now == wanted) {
            QCoro::Task<> storing = storage->setLaunchAtStartup(now);
            co_await std::move(storing);
            // Storage is written even if the tab has gone meanwhile; only the member needs the tab
            // to exist.
            if (self) {
                m_registration = now;
            }
            co_return;
        }
    }
    // Reached when the service reports no change or the read-back disagrees; m_registration and
    // the stored copy keep their earlier values.
    throw AppException(kUpdateFailed);
}

} // namespace vesk
