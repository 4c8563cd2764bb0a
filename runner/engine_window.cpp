/*
 * Hosts the main window and joins the app's channels to the native services. Calls from the app
 * arrive through the RunnerOperations interface and are passed on to the guard, power request,
 * process job or bubble, while bubble events and second starts travel back through notifyApp.
 * create() builds the window and channels, and appReady() lets second starts through. Teardown
 * runs in onWindowDestroyed() when the window goes, and the destructor finishes it.
 */
#include "runner/engine_window.h"

#include "runner/floating_traffic_bubble.h"
#include "runner/host_window.h"

#include <QEvent>

#ifndef Q_OS_WIN
#include "runner/logind_power_request.h"

#include <QDBusConnection>
#endif

#include <cstdio>

namespace vesk::runner {

NativeServices NativeServices::forThisPlatform()
{
    NativeServices services;
    services.guardBackend = native::makeGuardBackend();
#ifdef Q_OS_WIN
    services.powerRequest = native::makePowerRequest();
#else
    services.powerRequest = std::make_unique<LogindPowerRequest>(QDBusConnection::systemBus());
#endif
    services.processJob = native::makeProcessJob();
    // The functions are stored, not called, so service state, network and core path are looked up
    // afresh at each request.
    services.sharingServiceState = &native::querySharingService;
    services.physicalNetwork = &native::readPhysicalNetwork;
    services.sharingCorePath = &native::sharingCorePath;
    services.openActivationEndpoint = &vesk::runner::openActivationEndpoint;
    return services;
}

// The job, guard backend and power request are moved out of m_services here, so later code must
// use the members that received them. This needs m_services to be initialised, and so declared,
// before those members.
EngineWindow::EngineWindow(BinaryMessenger &hostEnd, NativeServices services, QObject *parent)
    : QObject(parent)
    , m_messenger(hostEnd)
    , m_services(std::move(services))
    , m_bubble(std::make_unique<FloatingTrafficBubble>())
    , m_processJob(std::move(m_services.processJob))
    , m_guard(std::move(m_services.guardBackend))
    , m_powerRequest(std::move(m_services.powerRequest))
{ }

EngineWindow::~EngineWindow()
{
    if (m_window) {
        // The loop never ran to the window's end (the app failed to start): release as its destruction would.
        disconnect(m_window.data(), nullptr, this, nullptr);
        m_window->removeEventFilter(this);
        delete m_window.data();
        onWindowDestroyed();
    }
    if (m_channels) {
        m_channels->destroy(native::RunnerChannel::NetworkPower);
    }
    // If create() never ran there was no window, and onWindowDestroyed() was skipped, so the power
    // request and guard are released here as well.
    releasePowerRequest();
    m_guard.disable();
    // N.B. the job closes after the loop: the core and the sharing cores the app did not stop end only now.
    if (m_processJob) {
        m_processJob->close();
    }
    // The bubble goes before the channels because its event callback uses them.
    m_bubble.reset();
    m_channels.reset();
    m_activation.reset();
}

bool EngineWindow::create()
{
    auto *window = new HostWindow();
    m_window = window;
    window->move(10, 10);
#ifdef Q_OS_WIN
    // winId() makes Qt create the native window now, so theme and relaunch properties are set
    // before it is shown.
    const auto handle = static_cast<std::uintptr_t>(window->winId());
    native::applySystemTheme(handle);
    native::setWindowRelaunchProperties(handle);
#endif
    native::RunnerOperations &operations = *this;
    // The channels keep calling into this object, so they must not outlive it; the destructor
    // resets them.
    m_channels = std::make_unique<native::RunnerChannels>(m_messenger, operations);
    m_bubble->setOwner(window, [this](const std::string &event) {
        if (m_channels) {
            m_channels->notifyApp(native::RunnerChannel::FloatingTraffic, event);
        }
    });
    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, &EngineWindow::onWindowDestroyed);
    // Opened once the channels exist. A null endpoint does not fail create(): the app then runs
    // without hearing second starts.
    if (m_services.openActivationEndpoint) {
        m_activation = m_services.openActivationEndpoint({
            [this] { requestActivation(); },
            [this] { return requestShutdownForUpdate(); },
        });
    }
    return true;
}

// Only observes: events go on to the base filter, so the window still handles them itself.
bool EngineWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window.data()) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
            m_bubble->refresh();
            break;
#ifdef Q_OS_WIN
        case QEvent::ThemeChange:
            native::applySystemTheme(static_cast<std::uintptr_t>(m_window->winId()));
            break;
#endif
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Runs from QObject's own destructor in the normal case, when the HostWindow part is already gone,
// so nothing here may use the window. The endpoint closes first so that no second start arrives
// during teardown. The power and guard channels go before their services are released, so the app
// cannot switch them on again afterwards. The process job stays open until the destructor.
void EngineWindow::onWindowDestroyed()
{
    m_activation.reset();
    if (m_channels) {
        m_channels->destroy(native::RunnerChannel::NetworkPower);
    }
    releasePowerRequest();
    // Closed while its channel still exists, so an event raised by closing can still be sent.
    m_bubble->close();
    if (m_channels) {
        m_channels->destroy(native::RunnerChannel::FloatingTraffic);
        m_channels->destroy(native::RunnerChannel::NetworkSharing);
        m_channels->destroy(native::RunnerChannel::TunGuard);
    }
    m_guard.disable();
    if (m_channels) {
        m_channels->destroy(native::RunnerChannel::WindowActivation);
    }
    emit windowDestroyed();
}

void EngineWindow::releasePowerRequest()
{
    if (m_powerRequest) {
        m_powerRequest->setNeeded(false);
    }
}

bool EngineWindow::channelExists(native::RunnerChannel channel) const
{
    return m_channels && m_channels->exists(channel);
}

// Early requests collapse into one flag: three second starts before appReady() lead to a single
// activation.
void EngineWindow::requestActivation()
{
    if (m_ready && channelExists(native::RunnerChannel::WindowActivation)) {
        m_channels->notifyApp(native::RunnerChannel::WindowActivation, "activate");
    } else {
        m_activationPending = true;
    }
}

// Unlike an activation, this is not remembered; false tells the caller that the request was
// dropped.
bool EngineWindow::requestShutdownForUpdate()
{
    if (!m_ready || !channelExists(native::RunnerChannel::WindowActivation)) {
        return false;
    }
    return m_channels->notifyApp(native::RunnerChannel::WindowActivation, "shutdownForUpdate");
}

bool EngineWindow::appReady()
{
    m_ready = true;
    // Hands over the remembered activation and clears it, so a second call returns false unless
    // another request was stored in between.
    return std::exchange(m_activationPending, false);
}

native::NativeError EngineWindow::setPowerNeeded(bool needed)
{
    return m_powerRequest ? m_powerRequest->setNeeded(needed) : native::kErrorInvalidParameter;
}

native::NativeError EngineWindow::enableTunGuard(
    const std::u16string &corePath, const std::u16string &device, bool blockAll)
{
    return m_guard.enable(corePath, device, blockAll);
}

std::string EngineWindow::tunGuardDetail() const
{
    return m_guard.lastDetail();
}

void EngineWindow::disableTunGuard()
{
    m_guard.disable();
}

bool EngineWindow::isTunReady(const std::u16string &device)
{
    return m_guard.isTunReady(device);
}

native::ServiceState EngineWindow::sharingServiceState()
{
    // A service left unset gives a neutral answer instead of a call through an empty function.
    return m_services.sharingServiceState ? m_services.sharingServiceState() : native::ServiceState::Unknown;
}

std::optional<native::PhysicalNetwork> EngineWindow::physicalNetwork()
{
    return m_services.physicalNetwork ? m_services.physicalNetwork() : std::nullopt;
}

native::NativeError EngineWindow::watchProcess(std::uint32_t processId)
{
    return m_processJob ? m_processJob->watch(processId) : native::kErrorInvalidParameter;
}

native::NativeError EngineWindow::setSharingEnabled(bool enabled)
{
    const std::u16string sharingCore = m_services.sharingCorePath ? m_services.sharingCorePath() : std::u16string();
    // Without a core path the guard is left untouched, whichever value was asked for. Otherwise,
    // an empty path given to the guard stands for "disabled".
    if (sharingCore.empty()) {
        return native::kErrorInvalidParameter;
    }
    return m_guard.setExtraProgram(enabled ? sharingCore : std::u16string());
}

bool EngineWindow::updateFloatingBubble(const native::FloatingBubbleModel &model)
{
    return m_bubble->update(model);
}

void EngineWindow::disposeFloatingBubble()
{
    m_bubble->close();
}

} // namespace vesk::runner
