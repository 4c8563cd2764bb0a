/*
 * Checks the messages the TUN guard sends to the runner and how it takes the answers, and also the
 * helper that moves blocking work to another thread. An in-memory messenger joins the two ends:
 * the guard calls from the app end, while a channel on the host end records each call and replies.
 * Tests choose the readiness reply through m_ready and compare the recorded calls.
 */
#include "client/platform/background_call.h"
#include "client/platform/tun_guard.h"
#include "engine/channel_error.h"
#include "engine/channel_names.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"

#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vesk {
namespace {

class TunGuardTest : public ::testing::Test {
protected:
    TunGuardTest()
        : m_runner(channels::kTunGuard, m_messenger.hostEnd())
        , m_guard(m_messenger.appEnd())
    {
        m_runner.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            m_calls.push_back(call);
            if (call.method == "isTunReady") {
                reply.success(m_ready);
            } else if (call.method == "enable" && call.arguments.toMap().find("corePath")->toString().empty()) {
                // Refuses an empty core path only. An empty device passes, since protectAll() may
                // send one.
                reply.error("tun_guard_arguments", "Missing TUN adapter or core path");
            } else {
                reply.success();
            }
        });
    }

    // Comes first because the channel and the guard are both built from its ends.
    InMemoryMessenger m_messenger;
    MethodChannel m_runner;
    WindowsTunGuard m_guard;
    std::vector<MethodCall> m_calls;
    ChannelValue m_ready;
};

TEST_F(TunGuardTest, SendsTheRunnerItsArguments)
{
    test::runTask(m_guard.enable(QStringLiteral("C:/Vesk/mihomo.exe"), QStringLiteral("Vesk")));
    test::runTask(m_guard.protectAll(QStringLiteral("C:/Vesk/mihomo.exe"), QString()));
    test::runTask(m_guard.disable());
    ASSERT_EQ(m_calls.size(), 3u);
    EXPECT_EQ(m_calls[0],
        (MethodCall { "enable", ChannelMap { { "corePath", "C:/Vesk/mihomo.exe" }, { "device", "Vesk" } } }));
    // protectAll() has no message of its own: it is "enable" with blockAll added. The maps are
    // compared whole, so a plain enable() must leave that key out.
    EXPECT_EQ(m_calls[1],
        (MethodCall {
            "enable", ChannelMap { { "corePath", "C:/Vesk/mihomo.exe" }, { "device", "" }, { "blockAll", true } } }));
    EXPECT_EQ(m_calls[2], (MethodCall { "disable", ChannelValue() }));
}

TEST_F(TunGuardTest, ReadinessAndRunnerErrors)
{
    // An empty reply counts as not ready and is not an error.
    m_ready = ChannelValue();
    EXPECT_FALSE(test::runTask(m_guard.isTunReady(QStringLiteral("Vesk"))));
    m_ready = true;
    EXPECT_TRUE(test::runTask(m_guard.isTunReady(QStringLiteral("Vesk"))));
    EXPECT_EQ(m_calls.back(), (MethodCall { "isTunReady", ChannelMap { { "device", "Vesk" } } }));
    try {
        // The runner's error reply has to reach the caller as a ChannelError with its code intact.
        test::runTask(m_guard.enable(QString(), QStringLiteral("Vesk")));
        FAIL() << "no error";
    } catch (const ChannelError &error) {
        EXPECT_EQ(error.code(), "tun_guard_arguments");
    }
}

TEST(BackgroundCall, CompletesOnTheCallingThreadWithTheResultOrError)
{
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    // Notes the thread it runs on; the test reads `worker` only after the task has finished.
    std::function<int()> work = [&worker] {
        worker = std::this_thread::get_id();
        return 42;
    };
    EXPECT_EQ(test::runTask(runOnOwnThread(std::move(work))), 42);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // An exception that leaves a std::thread's function ends the process, so the helper has to
    // catch it there and throw it again to the awaiting caller.
    std::function<void()> failing = [] { throw std::runtime_error("disk gone"); };
    EXPECT_THROW(test::runTask(runOnOwnThread(std::move(failing))), std::runtime_error);
}

} // namespace
} // namespace vesk
