#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "runner/native/background_service.h"
#include "runner/native/error_code.h"
#include "runner/native/floating_bubble.h"
#include "runner/native/physical_network.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::runner::native {

// Error codes and messages of the channel replies. Where a message is followed by a number, the number is the
// operation's Windows error code in unsigned decimal.
inline constexpr const char *kPowerArgumentsCode = "power_arguments";
inline constexpr const char *kPowerArgumentsMessage = "Expected a boolean";
inline constexpr const char *kPowerRequestCode = "power_request";
inline constexpr const char *kPowerRequestMessage = "Windows power request failed: ";
inline constexpr const char *kTunGuardArgumentsCode = "tun_guard_arguments";
inline constexpr const char *kTunGuardArgumentsMessage = "Missing TUN adapter or core path";
inline constexpr const char *kTunGuardFailedCode = "tun_guard_failed";
inline constexpr const char *kTunGuardFailedMessage = "Windows UDP protection failed: ";
// Linux records the guard's plan instead of installing filters; its failures are told in its own words.
inline constexpr const char *kLinuxTunGuardFailedMessage = "Linux UDP protection plan failed: ";
inline constexpr const char *kServiceStatusCode = "service_status_failed";
inline constexpr const char *kServiceStatusMessage = "Cannot inspect the background service";
inline constexpr const char *kNetworkSharingCode = "network_sharing";
inline constexpr const char *kNetworkSharingMessage = "Windows sharing setup failed: ";
inline constexpr const char *kFloatingArgumentsCode = "floating_arguments";
inline constexpr const char *kFloatingArgumentsMessage = "Missing traffic model";
inline constexpr const char *kFloatingCreateCode = "floating_create";
inline constexpr const char *kFloatingCreateMessage = "Unable to create floating window";

// The native operations behind the channels, provided by the main window that owns the resources.
// Every call arrives on the main thread.
class RunnerOperations {
public:
    virtual ~RunnerOperations() = default;

    // "ready": marks the app ready; returns whether an activation request came before, and clears that.
    virtual bool appReady() = 0;
    virtual NativeError setPowerNeeded(bool needed) = 0;
    virtual NativeError enableTunGuard(const std::u16string &corePath, const std::u16string &device, bool blockAll) = 0;
    // What the guard's backend said about the last enable (empty on Windows): on Linux "enable" answers it on
    // success and puts it in the error message on failure.
    virtual std::string tunGuardDetail() const { return {}; }
    virtual void disableTunGuard() = 0;
    virtual bool isTunReady(const std::u16string &device) = 0;
    virtual ServiceState sharingServiceState() = 0;
    virtual std::optional<PhysicalNetwork> physicalNetwork() = 0;
    virtual NativeError watchProcess(std::uint32_t processId) = 0;
    virtual NativeError setSharingEnabled(bool enabled) = 0;
    // Stores the model, creates the bubble when needed and shows or hides it; false when it cannot be created.
    virtual bool updateFloatingBubble(const FloatingBubbleModel &model) = 0;
    virtual void disposeFloatingBubble() = 0;
};

enum class RunnerChannel { FloatingTraffic, NetworkPower, TunGuard, NetworkSharing, WindowActivation };

// The five method channels between the runner and the app, with their handlers. Each handler answers exactly once,
// before it returns: bad arguments get the fixed error of their method, unknown methods "not implemented".
// Single-threaded (main thread); the messenger and the operations must outlive this object.
class RunnerChannels {
public:
    // Creates "vesk/floating_traffic", "vesk/network_power", "vesk/tun_guard", "vesk/network_sharing" and
    // "vesk/window_activation", in that order, each with its handler set right after its creation.
    RunnerChannels(BinaryMessenger &messenger, RunnerOperations &operations);
    ~RunnerChannels();
    RunnerChannels(const RunnerChannels &) = delete;
    RunnerChannels &operator=(const RunnerChannels &) = delete;

    // Removes one channel and its handler (calls to it are then answered "not implemented"). Idempotent.
    void destroy(RunnerChannel channel);
    bool exists(RunnerChannel channel) const;

    // Calls `method` without argument on the app's side of `channel`, ignoring the reply; false (and nothing sent)
    // when the channel is gone. Used for "activate", "shutdownForUpdate", "showMain" and "close".
    bool notifyApp(RunnerChannel channel, const std::string &method);

private:
    void handleFloatingTraffic(const MethodCall &call, const MethodReply &reply);
    void handleNetworkPower(const MethodCall &call, const MethodReply &reply);
    void handleTunGuard(const MethodCall &call, const MethodReply &reply);
    void handleNetworkSharing(const MethodCall &call, const MethodReply &reply);
    void handleWindowActivation(const MethodCall &call, const MethodReply &reply);

    std::unique_ptr<MethodChannel> &slot(RunnerChannel channel);
    const std::unique_ptr<MethodChannel> &slot(RunnerChannel channel) const;

    BinaryMessenger &m_messenger;
    RunnerOperations &m_operations;
    std::unique_ptr<MethodChannel> m_floatingTraffic;
    std::unique_ptr<MethodChannel> m_networkPower;
    std::unique_ptr<MethodChannel> m_tunGuard;
    std::unique_ptr<MethodChannel> m_networkSharing;
    std::unique_ptr<MethodChannel> m_windowActivation;
};

// The "physicalNetwork" reply: {"name", "signature", "ipv4", "ipv6"}, or an empty map.
ChannelValue physicalNetworkValue(const std::optional<PhysicalNetwork> &network);

} // namespace vesk::runner::native
