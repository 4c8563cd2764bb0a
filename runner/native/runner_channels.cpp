/*
 * Connects method calls from the app to the runner's operations, and sends calls the other way.
 * The constructor makes one channel per name and binds it to a member handler, which checks the
 * arguments, calls the operations object and turns the outcome into a reply. Removing a channel
 * empties its slot, and outgoing calls test that slot before use. Operations report failure mostly
 * as a NativeError, which shared helpers turn into the reply's error text.
 */
#include "runner/native/runner_channels.h"

#include "engine/channel_names.h"
#include "runner/native/channel_arguments.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace vesk::runner::native {

namespace {

// The argument as a process id: a 32-bit integer of at least 1.
std::optional<std::uint32_t> readProcessId(const ChannelValue &arguments)
{
    const std::int64_t *value = arguments.getIf<std::int64_t>();
    // The upper limit is that of a signed 32-bit integer although the result is unsigned:
    // 2147483647 passes and 2147483648 is refused. The null test must come first, because the
    // other two read through the pointer.
    if (!value || *value < 1 || *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// Success is answered without a value, so a method that has data to return must build its own
// reply.
void replyWithCode(const MethodReply &reply, NativeError code, const char *errorCode, const char *message)
{
    if (code == kSuccess) {
        reply.success();
    } else {
        reply.error(errorCode, messageWithCode(message, code));
    }
}

#ifndef _WIN32
// The system's words for a code that a Linux half made from an errno (see nativeErrorFromErrno).
std::string errnoWordsOf(NativeError code)
{
    int error = 0;
    switch (code) {
    case kErrorFileNotFound:
        error = ENOENT;
        break;
    case kErrorAccessDenied:
        error = EACCES;
        break;
    case kErrorNotEnoughMemory:
        error = ENOMEM;
        break;
    case kErrorInvalidParameter:
        error = EINVAL;
        break;
    default:
        // With the flag set, the remaining bits are taken as the errno itself. A code that has
        // neither the flag nor a case above is told as a general input/output error.
        error = (code & kCustomerCodeFlag) != 0 ? static_cast<int>(code & ~kCustomerCodeFlag) : EIO;
        break;
    }
    return std::strerror(error);
}
#endif

} // namespace

ChannelValue physicalNetworkValue(const std::optional<PhysicalNetwork> &network)
{
    if (!network) {
        return ChannelMap {};
    }
    return ChannelMap {
        { "name", network->name },
        { "signature", network->signature },
        { "ipv4", network->ipv4 },
        { "ipv6", network->ipv6 },
    };
}

RunnerChannels::RunnerChannels(BinaryMessenger &messenger, RunnerOperations &operations)
    : m_messenger(messenger)
    , m_operations(operations)
{
    // Fills one slot, passed by reference. The stored callback captures this object's address and
    // outlives the constructor, so the handler pointer is captured by value and the object must
    // stay where it was built.
    const auto make = [this](std::unique_ptr<MethodChannel> &channel, const char *name,
                          void (RunnerChannels::*handler)(const MethodCall &, const MethodReply &)) {
        channel = std::make_unique<MethodChannel>(name, m_messenger);
        channel->setMethodCallHandler(
            [this, handler](const MethodCall &call, MethodReply reply) { (this->*handler)(call, reply); });
    };
    make(m_floatingTraffic, channels::kFloatingTraffic, &RunnerChannels::handleFloatingTraffic);
    make(m_networkPower, channels::kNetworkPower, &RunnerChannels::handleNetworkPower);
    make(m_tunGuard, channels::kTunGuard, &RunnerChannels::handleTunGuard);
    make(m_networkSharing, channels::kNetworkSharing, &RunnerChannels::handleNetworkSharing);
    make(m_windowActivation, channels::kWindowActivation, &RunnerChannels::handleWindowActivation);
}

// Members go in reverse order of declaration, so the channels are destroyed before the references
// to the messenger and the operations end.
RunnerChannels::~RunnerChannels() = default;

const std::unique_ptr<MethodChannel> &RunnerChannels::slot(RunnerChannel channel) const
{
    switch (channel) {
    case RunnerChannel::FloatingTraffic:
        return m_floatingTraffic;
    case RunnerChannel::NetworkPower:
        return m_networkPower;
    case RunnerChannel::TunGuard:
        return m_tunGuard;
    case RunnerChannel::NetworkSharing:
        return m_networkSharing;
    case RunnerChannel::WindowActivation:
        // Window activation leaves the switch and is served by the return below, which gives the
        // function a result on every path.
        break;
    }
    return m_windowActivation;
}

std::unique_ptr<MethodChannel> &RunnerChannels::slot(RunnerChannel channel)
{
    // Reuses the const overload so that the mapping from channel to member lives in one switch.
    // The cast only takes away the const that std::as_const added, since this overload runs on a
    // non-const object.
    return const_cast<std::unique_ptr<MethodChannel> &>(std::as_const(*this).slot(channel));
}

void RunnerChannels::destroy(RunnerChannel channel)
{
    slot(channel).reset();
}

bool RunnerChannels::exists(RunnerChannel channel) const
{
    return slot(channel) != nullptr;
}

bool RunnerChannels::notifyApp(RunnerChannel channel, const std::string &method)
{
    const auto &target = slot(channel);
    if (!target) {
        return false;
    }
    target->invokeMethod(method);
    return true;
}

void RunnerChannels::handleFloatingTraffic(const MethodCall &call, const MethodReply &reply)
{
    if (call.method == "update") {
        // Only the outer type is checked here; the single fields are left to readBubbleModel.
        if (!call.arguments.isMap()) {
            reply.error(kFloatingArgumentsCode, kFloatingArgumentsMessage);
            return;
        }
        if (!m_operations.updateFloatingBubble(readBubbleModel(call.arguments))) {
            reply.error(kFloatingCreateCode, kFloatingCreateMessage);
            return;
        }
        reply.success();
    } else if (call.method == "dispose") {
        m_operations.disposeFloatingBubble();
        reply.success();
    } else {
        reply.notImplemented();
    }
}

void RunnerChannels::handleNetworkPower(const MethodCall &call, const MethodReply &reply)
{
    if (call.method != "setNeeded") {
        reply.notImplemented();
        return;
    }
    const bool *needed = call.arguments.getIf<bool>();
    // The test is on the pointer, not the value: false is a valid request to release, while an
    // argument of another type is an error.
    if (!needed) {
        reply.error(kPowerArgumentsCode, kPowerArgumentsMessage);
        return;
    }
    replyWithCode(reply, m_operations.setPowerNeeded(*needed), kPowerRequestCode, kPowerRequestMessage);
}

void RunnerChannels::handleTunGuard(const MethodCall &call, const MethodReply &reply)
{
    if (call.method == "enable") {
        const std::u16string corePath = readStrictText(call.arguments, "corePath");
        const std::u16string device = readStrictText(call.arguments, "device");
        const bool blockAll = readFlag(call.arguments, "blockAll");
        // The core path is needed in both modes, the device only when blockAll is off: an empty
        // device with blockAll set goes on to the enable.
        if (corePath.empty() || (device.empty() && !blockAll)) {
            reply.error(kTunGuardArgumentsCode, kTunGuardArgumentsMessage);
            return;
        }
        const NativeError code = m_operations.enableTunGuard(corePath, device, blockAll);
        // Read right after the enable, because the detail describes the last one.
        const std::string detail = m_operations.tunGuardDetail();
#ifdef _WIN32
        replyWithCode(reply, code, kTunGuardFailedCode, kTunGuardFailedMessage);
#else
        if (code == kSuccess) {
            reply.success(detail.empty() ? ChannelValue() : ChannelValue(detail));
        } else {
            // The backend's own words win; the text derived from the code is used only when there
            // are none.
            reply.error(kTunGuardFailedCode,
                std::string(kLinuxTunGuardFailedMessage) + (detail.empty() ? errnoWordsOf(code) : detail));
        }
#endif
    } else if (call.method == "disable") {
        m_operations.disableTunGuard();
        reply.success();
    } else if (call.method == "isTunReady") {
        const std::u16string device = readStrictText(call.arguments, "device");
        // An empty device name is answered with false, without asking the operations.
        reply.success(!device.empty() && m_operations.isTunReady(device));
    } else {
        reply.notImplemented();
    }
}

void RunnerChannels::handleNetworkSharing(const MethodCall &call, const MethodReply &reply)
{
    if (call.method == "backgroundServiceInstalled") {
        // An unknown state becomes an error rather than false, so that the app cannot take a
        // failed query for an absent service.
        switch (m_operations.sharingServiceState()) {
        case ServiceState::Installed:
            reply.success(true);
            break;
        case ServiceState::Absent:
            reply.success(false);
            break;
        case ServiceState::Unknown:
            reply.error(kServiceStatusCode, kServiceStatusMessage);
            break;
        }
    } else if (call.method == "physicalNetwork") {
        reply.success(physicalNetworkValue(m_operations.physicalNetwork()));
    } else if (call.method == "watchProcess") {
        const auto processId = readProcessId(call.arguments);
        // A bad id never reaches the operations. It is reported as kErrorInvalidParameter along
        // the same path as a failed watch, so the app sees one error code for both.
        const NativeError code = processId ? m_operations.watchProcess(*processId) : kErrorInvalidParameter;
        replyWithCode(reply, code, kNetworkSharingCode, kNetworkSharingMessage);
    } else if (call.method == "setEnabled") {
        const bool *enabled = call.arguments.getIf<bool>();
        // A non-boolean argument is handled like a bad process id above, not with an arguments
        // error of its own as in the power channel.
        const NativeError code = enabled ? m_operations.setSharingEnabled(*enabled) : kErrorInvalidParameter;
        replyWithCode(reply, code, kNetworkSharingCode, kNetworkSharingMessage);
    } else {
        reply.notImplemented();
    }
}

void RunnerChannels::handleWindowActivation(const MethodCall &call, const MethodReply &reply)
{
    if (call.method == "ready") {
        // Asking also clears the pending request, so a second "ready" gives true only if another
        // activation came in between.
        reply.success(m_operations.appReady());
    } else {
        reply.notImplemented();
    }
}

} // namespace vesk::runner::native
