#pragma once

// N.B. moc cannot read the C++20 concepts of the channel headers; it needs none of them.
#ifndef Q_MOC_RUN
#include "engine/binary_messenger.h"
#include "runner/activation_endpoint.h"
#include "runner/native/platform.h"
#include "runner/native/runner_channels.h"
#include "runner/native/tun_udp_guard.h"
#endif

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesk::runner {

class FloatingTrafficBubble;

// The operating-system services the main window owns, as the platform provides them (tests put in their own).
struct NativeServices {
    std::unique_ptr<native::GuardBackend> guardBackend;
    std::unique_ptr<native::PowerRequest> powerRequest;
    std::unique_ptr<native::ProcessJob> processJob;
    std::function<native::ServiceState()> sharingServiceState;
    std::function<std::optional<native::PhysicalNetwork>()> physicalNetwork;
    // The sharing core beside the runner; empty when the runner's own path cannot be read.
    std::function<std::u16string()> sharingCorePath;
    std::function<std::unique_ptr<ActivationEndpoint>(ActivationHandlers)> openActivationEndpoint;

    static NativeServices forThisPlatform();
};

// The runner's main window and everything it owns: the hidden top-level window the app fills, the five channels
// with their handlers, the floating bubble, the process job, the TUN UDP guard and the power request, and the
// endpoint that second starts reach. Main thread only.
//
// N.B. release order. When the window is destroyed: the activation endpoint, the "vesk/network_power" channel, the
// power request, the bubble, the floating-traffic, network-sharing and TUN-guard channels, the guard's filters and
// the window-activation channel go, in that order, then windowDestroyed() tells the entry to leave its loop. Only
// the destructor (after the loop) closes the process job, which ends every process the app handed over.
class EngineWindow : public QObject, private native::RunnerOperations {
    Q_OBJECT

public:
    EngineWindow(BinaryMessenger &hostEnd, NativeServices services, QObject *parent = nullptr);
    ~EngineWindow() override;

    // Makes the hidden main window (title "Vesk", 1280 x 720 device-independent pixels at (10, 10)), the channels
    // and the activation endpoint. False when the window cannot be made.
    bool create();
    // The main window; nullptr once it is destroyed.
    QWidget *window() const { return m_window.data(); }

    // A second start asked this instance to show itself: passed to the app as "activate" once it is ready,
    // remembered until then.
    void requestActivation();
    // The updater asked the app to shut down: passed as "shutdownForUpdate" when the app is ready; false (dropped,
    // not remembered) before that.
    bool requestShutdownForUpdate();

    bool ready() const { return m_ready; }
    bool activationPending() const { return m_activationPending; }
    bool channelExists(native::RunnerChannel channel) const;
    FloatingTrafficBubble &bubble() const { return *m_bubble; }
    native::TunUdpGuard &guard() { return m_guard; }

signals:
    // The main window is gone and its resources released: the run is over.
    void windowDestroyed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onWindowDestroyed();
    void releasePowerRequest();

    // native::RunnerOperations
    bool appReady() override;
    native::NativeError setPowerNeeded(bool needed) override;
    native::NativeError enableTunGuard(
        const std::u16string &corePath, const std::u16string &device, bool blockAll) override;
    std::string tunGuardDetail() const override;
    void disableTunGuard() override;
    bool isTunReady(const std::u16string &device) override;
    native::ServiceState sharingServiceState() override;
    std::optional<native::PhysicalNetwork> physicalNetwork() override;
    native::NativeError watchProcess(std::uint32_t processId) override;
    native::NativeError setSharingEnabled(bool enabled) override;
    bool updateFloatingBubble(const native::FloatingBubbleModel &model) override;
    void disposeFloatingBubble() override;

    BinaryMessenger &m_messenger;
    NativeServices m_services;
    QPointer<QWidget> m_window;
    std::unique_ptr<native::RunnerChannels> m_channels;
    std::unique_ptr<FloatingTrafficBubble> m_bubble;
    std::unique_ptr<native::ProcessJob> m_processJob;
    native::TunUdpGuard m_guard;
    std::unique_ptr<native::PowerRequest> m_powerRequest;
    std::unique_ptr<ActivationEndpoint> m_activation;
    bool m_ready = false;
    bool m_activationPending = false;
};

} // namespace vesk::runner
