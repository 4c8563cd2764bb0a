/*
 * Drives the runner's method channels from the app's side, with an in-memory messenger in place of
 * the engine and a fake in place of the system operations. A call travels from the app's end to
 * RunnerChannels, which checks the arguments, asks the fake and turns its answer into a reply.
 * Tests script the fake's result fields before a call, then compare the reply or read the recorded
 * calls afterwards. The last test also covers the opposite direction, from the runner to the app,
 * and what remains once a channel is destroyed.
 */
#include "engine/channel_names.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "runner/native/runner_channels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::runner::native {
namespace {

// Records every operation the handlers ask for and answers with scripted results.
class FakeOperations : public RunnerOperations {
public:
    // One recorded enableTunGuard call. The defaulted comparison lets a test check the three
    // arguments together.
    struct Enable {
        std::u16string corePath;
        std::u16string device;
        bool blockAll = false;
        friend bool operator==(const Enable &, const Enable &) = default;
    };

    // Hands out the pending flag and clears it in one step, so an activation is reported to the
    // first caller only.
    bool appReady() override
    {
        ++readyCalls;
        return std::exchange(activationPending, false);
    }
    // The argument is recorded before the scripted result is returned, so a call that is made to
    // fail still leaves a trace. The other recording operations work the same way.
    NativeError setPowerNeeded(bool needed) override
    {
        powerCalls.push_back(needed);
        return powerResult;
    }
    NativeError enableTunGuard(const std::u16string &corePath, const std::u16string &device, bool blockAll) override
    {
        enableCalls.push_back({ corePath, device, blockAll });
        return enableResult;
    }
    // Text that accompanies the last enable result. Outside Windows it ends up in the reply after
    // a success as well as after a failure.
    std::string tunGuardDetail() const override { return enableDetail; }
    void disableTunGuard() override { ++disableCalls; }
    bool isTunReady(const std::u16string &device) override
    {
        readyDevices.push_back(device);
        return tunReady;
    }
    ServiceState sharingServiceState() override { return service; }
    std::optional<PhysicalNetwork> physicalNetwork() override { return network; }
    NativeError watchProcess(std::uint32_t processId) override
    {
        watched.push_back(processId);
        return watchResult;
    }
    NativeError setSharingEnabled(bool enabled) override
    {
        sharingCalls.push_back(enabled);
        return sharingResult;
    }
    // Reports plain success or failure rather than a code, so the channel's error for it has a
    // fixed message.
    bool updateFloatingBubble(const FloatingBubbleModel &model) override
    {
        models.push_back(model);
        return updateResult;
    }
    void disposeFloatingBubble() override { ++disposeCalls; }

    // The defaults describe a system where operations succeed but nothing is present: no pending
    // activation, no ready TUN, no service and no physical network. The contract table depends on
    // them, so changing one changes its expected replies.
    bool activationPending = false;
    int readyCalls = 0;
    NativeError powerResult = kSuccess;
    std::vector<bool> powerCalls;
    NativeError enableResult = kSuccess;
    std::string enableDetail;
    std::vector<Enable> enableCalls;
    int disableCalls = 0;
    bool tunReady = false;
    std::vector<std::u16string> readyDevices;
    ServiceState service = ServiceState::Absent;
    std::optional<PhysicalNetwork> network;
    NativeError watchResult = kSuccess;
    std::vector<std::uint32_t> watched;
    NativeError sharingResult = kSuccess;
    std::vector<bool> sharingCalls;
    bool updateResult = true;
    std::vector<FloatingBubbleModel> models;
    int disposeCalls = 0;
};

class RunnerChannelsTest : public ::testing::Test {
protected:
    // Calls `method` from the app's end; the messenger without dispatcher answers before invokeMethod returns.
    MethodResult call(const char *channel, const std::string &method, ChannelValue arguments = {})
    {
        // A fresh app-side channel is enough for a single call, because the reply arrives while it
        // still exists.
        MethodChannel app(channel, m_messenger.appEnd());
        // Staying empty means no reply came, which a successful reply without a value could not
        // express.
        std::optional<MethodResult> result;
        // The callback writes to a local variable by reference, which works only because it runs
        // before this function returns.
        app.invokeMethod(method, std::move(arguments), [&](MethodResult reply) { result = std::move(reply); });
        // ASSERT_TRUE can't be used here, since it returns without a value and this function must
        // return a MethodResult. The placeholder error below lets the test go on and matches no
        // expected reply.
        EXPECT_TRUE(result.has_value()) << method << " was not answered at once";
        return result.value_or(MethodResult::error("unanswered", ""));
    }

    // The order matters: members are initialised as declared, and m_channels needs both the
    // messenger and the operations. It is also destroyed first, while they still exist.
    InMemoryMessenger m_messenger;
    FakeOperations m_operations;
    RunnerChannels m_channels { m_messenger.hostEnd(), m_operations };
};

MethodResult error(const char *code, const std::string &message)
{
    return MethodResult::error(code, message);
}

// The byte 0xff cannot occur in valid UTF-8. The dot after it ends the hex escape, which would
// otherwise swallow following hex digits.
const std::string kInvalidUtf8 = std::string("C:\\core\xff.exe");

// One row of the table: a call as the app would make it and the exact reply it must get. The name
// appears in the failure trace.
struct ContractCase {
    const char *name;
    const char *channel;
    std::string method;
    ChannelValue arguments;
    MethodResult expected;
};

TEST_F(RunnerChannelsTest, EveryMethodAnswersAsTheContractSays)
{
    using namespace channels;
    // Also sent with the method name "Enable", where valid arguments show that the refusal comes
    // from the letter case alone.
    const ChannelMap goodEnable { { "corePath", "C:\\Vesk\\mihomo.exe" }, { "device", "Vesk TUN" } };
    // A few rows mark the edges of the rules. The device may be missing only when blockAll is the
    // boolean true; the text "true" doesn't count. 4294967297 is 2^32 + 1 and would become process
    // 1 if it were cut to 32 bits, so it must be refused like 0 and -5. Calls that only the runner
    // makes, "activate" and "showMain", are not implemented when they come from the app.
    const ContractCase cases[] = {
        // window activation
        { "ready without pending activation", kWindowActivation, "ready", {}, MethodResult::success(false) },
        { "ready ignores its argument", kWindowActivation, "ready", ChannelMap { { "x", 1 } },
            MethodResult::success(false) },
        { "other case of ready", kWindowActivation, "Ready", {}, MethodResult::notImplemented() },
        { "activate is the runner's call", kWindowActivation, "activate", {}, MethodResult::notImplemented() },
        // network power
        { "setNeeded true", kNetworkPower, "setNeeded", true, MethodResult::success() },
        { "setNeeded false", kNetworkPower, "setNeeded", false, MethodResult::success() },
        { "setNeeded integer", kNetworkPower, "setNeeded", 1, error("power_arguments", "Expected a boolean") },
        { "setNeeded missing", kNetworkPower, "setNeeded", {}, error("power_arguments", "Expected a boolean") },
        { "setNeeded text", kNetworkPower, "setNeeded", "true", error("power_arguments", "Expected a boolean") },
        { "power unknown", kNetworkPower, "release", true, MethodResult::notImplemented() },
        // TUN guard
        { "enable", kTunGuard, "enable", goodEnable, MethodResult::success() },
        { "enable block-all without device", kTunGuard, "enable",
            ChannelMap { { "corePath", "C:\\Vesk\\mihomo.exe" }, { "blockAll", true } }, MethodResult::success() },
        { "enable without device", kTunGuard, "enable", ChannelMap { { "corePath", "C:\\Vesk\\mihomo.exe" } },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "enable block-all false without device", kTunGuard, "enable",
            ChannelMap { { "corePath", "C:\\Vesk\\mihomo.exe" }, { "blockAll", false } },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "enable block-all as text", kTunGuard, "enable",
            ChannelMap { { "corePath", "C:\\Vesk\\mihomo.exe" }, { "blockAll", "true" } },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "enable without core", kTunGuard, "enable", ChannelMap { { "device", "Vesk TUN" } },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "enable with empty core", kTunGuard, "enable", ChannelMap { { "corePath", "" }, { "device", "Vesk TUN" } },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "enable with invalid UTF-8 core", kTunGuard, "enable",
            ChannelMap { { "corePath", kInvalidUtf8 }, { "device", "Vesk TUN" } },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "enable with numeric device", kTunGuard, "enable",
            ChannelMap { { "corePath", "C:\\Vesk\\mihomo.exe" }, { "device", 7 } },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "enable with a list", kTunGuard, "enable", ChannelList { "C:\\Vesk\\mihomo.exe", "Vesk TUN" },
            error("tun_guard_arguments", "Missing TUN adapter or core path") },
        { "disable", kTunGuard, "disable", {}, MethodResult::success() },
        { "disable ignores its argument", kTunGuard, "disable", 42, MethodResult::success() },
        { "isTunReady without argument", kTunGuard, "isTunReady", {}, MethodResult::success(false) },
        { "isTunReady with empty device", kTunGuard, "isTunReady", ChannelMap { { "device", "" } },
            MethodResult::success(false) },
        { "guard unknown", kTunGuard, "Enable", goodEnable, MethodResult::notImplemented() },
        // network sharing
        { "service absent", kNetworkSharing, "backgroundServiceInstalled", {}, MethodResult::success(false) },
        { "no physical network", kNetworkSharing, "physicalNetwork", {}, MethodResult::success(ChannelMap {}) },
        { "watchProcess", kNetworkSharing, "watchProcess", 4242, MethodResult::success() },
        { "watchProcess 0", kNetworkSharing, "watchProcess", 0,
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "watchProcess negative", kNetworkSharing, "watchProcess", -5,
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "watchProcess beyond 32 bits", kNetworkSharing, "watchProcess", std::int64_t { 4294967297 },
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "watchProcess text", kNetworkSharing, "watchProcess", "4242",
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "watchProcess double", kNetworkSharing, "watchProcess", 4242.0,
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "watchProcess missing", kNetworkSharing, "watchProcess", {},
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "setEnabled", kNetworkSharing, "setEnabled", true, MethodResult::success() },
        { "setEnabled integer", kNetworkSharing, "setEnabled", 1,
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "setEnabled missing", kNetworkSharing, "setEnabled", {},
            error("network_sharing", "Windows sharing setup failed: 87") },
        { "sharing unknown", kNetworkSharing, "watch", 1, MethodResult::notImplemented() },
        // floating traffic
        { "update", kFloatingTraffic, "update", ChannelMap { { "enabled", true } }, MethodResult::success() },
        { "update without model", kFloatingTraffic, "update", {},
            error("floating_arguments", "Missing traffic model") },
        { "update with a list", kFloatingTraffic, "update", ChannelList { true },
            error("floating_arguments", "Missing traffic model") },
        { "dispose", kFloatingTraffic, "dispose", {}, MethodResult::success() },
        { "showMain is the runner's call", kFloatingTraffic, "showMain", {}, MethodResult::notImplemented() },
    };
    // The rows share one fixture and none of them changes a scripted result, so their order
    // doesn't matter.
    for (const ContractCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(call(testCase.channel, testCase.method, testCase.arguments), testCase.expected);
    }
}

// The contract table checks the error replies; this checks that the refused calls stop before they
// reach an operation.
TEST_F(RunnerChannelsTest, ValidationFailuresChangeNothing)
{
    call(channels::kNetworkPower, "setNeeded", 1);
    // The device is valid, so the broken core path alone must stop the call. Paths are read
    // strictly here, unlike the bubble's text, where a bad byte is replaced.
    call(channels::kTunGuard, "enable", ChannelMap { { "corePath", kInvalidUtf8 }, { "device", "Vesk TUN" } });
    call(channels::kNetworkSharing, "watchProcess", -5);
    call(channels::kNetworkSharing, "setEnabled", "yes");
    call(channels::kFloatingTraffic, "update", "model");
    EXPECT_TRUE(m_operations.powerCalls.empty());
    EXPECT_TRUE(m_operations.enableCalls.empty());
    EXPECT_TRUE(m_operations.watched.empty());
    EXPECT_TRUE(m_operations.sharingCalls.empty());
    EXPECT_TRUE(m_operations.models.empty());
}

TEST_F(RunnerChannelsTest, ArgumentsReachTheOperations)
{
    call(channels::kNetworkPower, "setNeeded", true);
    // The bytes e7 bd 91 are the UTF-8 form of U+7F51. The expected device below holds it as one
    // UTF-16 unit, which proves the text is converted and not widened byte by byte.
    call(channels::kTunGuard, "enable",
        ChannelMap { { "corePath", "C:\\Programme\\Vesk\\mihomo.exe" }, { "device", "Vesk \xe7\xbd\x91" },
            { "blockAll", true } });
    call(channels::kNetworkSharing, "watchProcess", 2147483647);
    call(channels::kNetworkSharing, "setEnabled", false);
    // The fake answers false by default, so a true reply can only have come from the operation.
    m_operations.tunReady = true;
    EXPECT_EQ(
        call(channels::kTunGuard, "isTunReady", ChannelMap { { "device", "Vesk TUN" } }), MethodResult::success(true));

    EXPECT_EQ(m_operations.powerCalls, std::vector<bool> { true });
    // Must stop the test on failure, because the next check reads the first element.
    ASSERT_EQ(m_operations.enableCalls.size(), 1u);
    EXPECT_EQ(m_operations.enableCalls[0],
        (FakeOperations::Enable { u"C:\\Programme\\Vesk\\mihomo.exe", u"Vesk \u7f51", true }));
    EXPECT_EQ(m_operations.watched, std::vector<std::uint32_t> { 2147483647u });
    EXPECT_EQ(m_operations.sharingCalls, std::vector<bool> { false });
    EXPECT_EQ(m_operations.readyDevices, std::vector<std::u16string> { u"Vesk TUN" });
}

// Each operation is made to fail with a different result, to show which error code and message the
// channel builds from it.
TEST_F(RunnerChannelsTest, FailedOperationsReplyWithTheirCodeInUnsignedDecimal)
{
    m_operations.powerResult = 5;
    // The high bit is set, so a signed conversion would print a negative number. Unsigned,
    // 0x80320009 reads 2150760457, as the Windows branch expects.
    m_operations.enableResult = 0x80320009; // a filtering-platform HRESULT
    m_operations.watchResult = 87;
    m_operations.sharingResult = 1168;
    m_operations.updateResult = false;
    m_operations.service = ServiceState::Unknown;

    EXPECT_EQ(
        call(channels::kNetworkPower, "setNeeded", true), error("power_request", "Windows power request failed: 5"));
#ifdef _WIN32
    EXPECT_EQ(call(channels::kTunGuard, "enable", ChannelMap { { "corePath", "C:\\m.exe" }, { "device", "t" } }),
        error("tun_guard_failed", "Windows UDP protection failed: 2150760457"));
#else
    // Linux only records the guard's plan; its failures read in Linux words, never as a Windows code.
    m_operations.enableResult = 2;
    // With a detail present, the reply uses that text and the numeric code 2 doesn't appear.
    m_operations.enableDetail = "the core program /m: No such file or directory";
    EXPECT_EQ(call(channels::kTunGuard, "enable", ChannelMap { { "corePath", "/m" }, { "device", "t" } }),
        error("tun_guard_failed", "Linux UDP protection plan failed: the core program /m: No such file or directory"));
    // Without a detail, the message falls back to words for the code: 87 must read "Invalid
    // argument".
    m_operations.enableDetail.clear();
    m_operations.enableResult = 87;
    EXPECT_EQ(call(channels::kTunGuard, "enable", ChannelMap { { "corePath", "/m" }, { "device", "t" } }),
        error("tun_guard_failed", "Linux UDP protection plan failed: Invalid argument"));
    // A successful enable passes its detail on as the reply's value. With an empty detail, as in
    // the contract table, the reply carries no value.
    m_operations.enableResult = 0;
    m_operations.enableDetail = "plan recorded";
    EXPECT_EQ(call(channels::kTunGuard, "enable", ChannelMap { { "corePath", "/m" }, { "device", "t" } }),
        MethodResult::success(std::string("plan recorded")));
#endif
    // This id passes validation and the operation itself returns 87, yet the reply equals the one
    // for a malformed id. The app can't tell the two apart.
    EXPECT_EQ(call(channels::kNetworkSharing, "watchProcess", 999999),
        error("network_sharing", "Windows sharing setup failed: 87"));
    EXPECT_EQ(call(channels::kNetworkSharing, "setEnabled", true),
        error("network_sharing", "Windows sharing setup failed: 1168"));
    EXPECT_EQ(call(channels::kFloatingTraffic, "update", ChannelMap { { "enabled", true } }),
        error("floating_create", "Unable to create floating window"));
    // An unknown state must become an error. Answering false would claim that the service is
    // absent.
    EXPECT_EQ(call(channels::kNetworkSharing, "backgroundServiceInstalled"),
        error("service_status_failed", "Cannot inspect the background service"));
}

TEST_F(RunnerChannelsTest, ServiceAndPhysicalNetworkReplies)
{
    m_operations.service = ServiceState::Installed;
    EXPECT_EQ(call(channels::kNetworkSharing, "backgroundServiceInstalled"), MethodResult::success(true));

    // Without a network the reply is an empty map; with one, it must hold exactly these four
    // entries, with the family flags as booleans.
    m_operations.network = PhysicalNetwork { "Ethernet", "Ethernet|192.168.1.1|192.168.1.20", true, false };
    const ChannelMap expected {
        { "name", "Ethernet" },
        { "signature", "Ethernet|192.168.1.1|192.168.1.20" },
        { "ipv4", true },
        { "ipv6", false },
    };
    // The argument 17 has no meaning for this method and must be ignored.
    EXPECT_EQ(call(channels::kNetworkSharing, "physicalNetwork", 17), MethodResult::success(expected));
}

TEST_F(RunnerChannelsTest, ReadyReportsAnEarlierActivationOnce)
{
    m_operations.activationPending = true;
    EXPECT_EQ(call(channels::kWindowActivation, "ready"), MethodResult::success(true));
    EXPECT_EQ(call(channels::kWindowActivation, "ready"), MethodResult::success(false));
    // The second call must reach the operation too. The false comes from the cleared flag, not
    // from an answer remembered by the channel.
    EXPECT_EQ(m_operations.readyCalls, 2);
}

TEST_F(RunnerChannelsTest, UpdateReadsTheWholeModelWithoutKeepingOldValues)
{
    // Sets the text and flags to values that would show up in the second model if anything were
    // kept between updates.
    call(channels::kFloatingTraffic, "update",
        ChannelMap { { "enabled", true }, { "connected", true }, { "upload", "\xe2\x86\x91 1.2 MB/s" },
            { "download", "\xe2\x86\x93 3 KB/s" }, { "closeLabel", "Close" }, { "hasTraffic", true },
            { "fillBoundary", 0.25 }, { "uploadFraction", 0.25 } });
    // Leaves out most keys and spoils two: fillBoundary is an integer, not a double, and the
    // upload text ends in a byte that isn't valid UTF-8. The update must still go through.
    call(channels::kFloatingTraffic, "update",
        ChannelMap { { "enabled", true }, { "fillBoundary", 1 }, { "upload", std::string("a\xff") } });

    ASSERT_EQ(m_operations.models.size(), 2u);
    FloatingBubbleModel first;
    first.enabled = true;
    first.connected = true;
    first.upload = u"\u2191 1.2 MB/s";
    first.download = u"\u2193 3 KB/s";
    first.closeLabel = u"Close";
    first.hasTraffic = true;
    first.fillBoundary = 0.25;
    EXPECT_EQ(m_operations.models[0], first);

    // connected and hasTraffic stay at the model's defaults here, although the first update set
    // both to true.
    FloatingBubbleModel second;
    second.enabled = true;
    second.upload = u"a\uFFFD"; // lenient text
    // Clearing the two texts states that a missing key reads as empty, whatever text a new model
    // starts with.
    second.download.clear();
    second.closeLabel.clear();
    // The expected 0.5 is neither the 1 just sent nor the 0.25 from the first update, so a
    // converted or leftover value would fail the comparison.
    second.fillBoundary = 0.5; // an integer counts as missing
    EXPECT_EQ(m_operations.models[1], second);
}

TEST_F(RunnerChannelsTest, DestroyedChannelsAreNotImplementedAndSendNothing)
{
    // Both handlers append to this one list, so it also shows the order across the two channels.
    // It is declared before them and therefore outlives the handlers that refer to it.
    std::vector<std::string> received;
    MethodChannel appActivation(channels::kWindowActivation, m_messenger.appEnd());
    appActivation.setMethodCallHandler([&](const MethodCall &call, MethodReply reply) {
        // The suffix would expose an argument that was sent along; the plain "activate" expected
        // below means that notifyApp passed null.
        received.push_back(call.method + (call.arguments.isNull() ? "" : " with argument"));
        reply.success();
    });
    MethodChannel appFloating(channels::kFloatingTraffic, m_messenger.appEnd());
    appFloating.setMethodCallHandler([&](const MethodCall &call, MethodReply reply) {
        received.push_back(call.method);
        reply.success();
    });

    // Sending works while the channels exist, which gives the later false results their meaning.
    EXPECT_TRUE(m_channels.notifyApp(RunnerChannel::WindowActivation, "activate"));
    EXPECT_TRUE(m_channels.notifyApp(RunnerChannel::FloatingTraffic, "showMain"));
    m_channels.destroy(RunnerChannel::FloatingTraffic);
    m_channels.destroy(RunnerChannel::WindowActivation);
    EXPECT_FALSE(m_channels.exists(RunnerChannel::WindowActivation));
    // Destroying two channels must leave the others in place.
    EXPECT_TRUE(m_channels.exists(RunnerChannel::TunGuard));
    // After destruction the return value is false and the app's handler, though still registered,
    // must hear nothing; the list below ends at "showMain".
    EXPECT_FALSE(m_channels.notifyApp(RunnerChannel::WindowActivation, "shutdownForUpdate"));
    EXPECT_FALSE(m_channels.notifyApp(RunnerChannel::FloatingTraffic, "close"));

    EXPECT_EQ(received, (std::vector<std::string> { "activate", "showMain" }));
    // Calls from the app now find no handler on the runner's side. The zero count afterwards
    // confirms that "ready" never reached the operations.
    EXPECT_EQ(call(channels::kWindowActivation, "ready"), MethodResult::notImplemented());
    EXPECT_EQ(call(channels::kFloatingTraffic, "dispose"), MethodResult::notImplemented());
    EXPECT_EQ(m_operations.readyCalls, 0);
}

} // namespace
} // namespace vesk::runner::native
