/*
 * Runs method calls as tasks over an in-memory messenger and checks both ways they can end: a
 * returned value or a thrown ChannelError. The fixture puts a handler on the host end and calls it
 * from the app end, and its tests run twice, with immediate and with queued delivery. The last
 * tests take the queued dispatcher alone: its tasks wait for the event loop, die with their
 * context and cannot break the loop by throwing.
 */
#include "engine/channel_invoke.h"
#include "engine/channel_names.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"

#include "tests/support/run_task.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vesk {
namespace {

void installPowerHandler(MethodChannel &runner)
{
    runner.setMethodCallHandler([](const MethodCall &call, MethodChannel::Reply reply) {
        if (call.method != "setNeeded") {
            reply.notImplemented();
        } else if (!call.arguments.isBool()) {
            reply.error("power_arguments", "Expected a boolean");
        } else {
            reply.success(ChannelMap { { "held", call.arguments } });
        }
    });
}

// Both an at-once messenger and one that goes through the event loop.
class ChannelInvoke : public ::testing::TestWithParam<bool> {
protected:
    // Members are built in declaration order, which matters here: the queued dispatcher takes the
    // address of m_context, and both channels use the ends of m_messenger.
    ChannelInvoke()
        : m_messenger(GetParam() ? queuedDispatcher(&m_context) : InMemoryMessenger::Dispatcher {})
        , m_runner(channels::kNetworkPower, m_messenger.hostEnd())
        , m_app(channels::kNetworkPower, m_messenger.appEnd())
    {
        installPowerHandler(m_runner);
    }

    QObject m_context;
    InMemoryMessenger m_messenger;
    MethodChannel m_runner;
    MethodChannel m_app;
};

TEST_P(ChannelInvoke, CompletesWithTheSuccessValue)
{
    const ChannelValue value = test::runTask(invoke(m_app, "setNeeded", true));
    EXPECT_EQ(value, ChannelValue(ChannelMap { { "held", true } }));
}

TEST_P(ChannelInvoke, FailsWithTheErrorReply)
{
    try {
        // An integer 1 is not a boolean, so the handler takes its error branch.
        test::runTask(invoke(m_app, "setNeeded", 1));
        FAIL() << "no error";
    } catch (const ChannelError &error) {
        EXPECT_EQ(error.code(), "power_arguments");
        EXPECT_EQ(error.message(), "Expected a boolean");
        EXPECT_STREQ(error.what(), "Expected a boolean");
    }
}

TEST_P(ChannelInvoke, FailsWithNotImplementedForUnknownMethodsAndChannels)
{
    // Nothing handles this channel on the host end, while m_app reaches a handler that refuses the
    // name; callers must see the same code for both.
    MethodChannel unhandled(channels::kTunGuard, m_messenger.appEnd());
    for (auto *channel : { &m_app, &unhandled }) {
        try {
            test::runTask(invoke(*channel, "isTunReady"));
            FAIL() << "no error on " << channel->name();
        } catch (const ChannelError &error) {
            EXPECT_EQ(error.code(), kNotImplementedCode);
            EXPECT_NE(error.message().find("isTunReady"), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Delivery, ChannelInvoke, ::testing::Values(false, true),
    [](const auto &info) { return info.param ? "Queued" : "Immediate"; });

TEST(QueuedDispatcher, DropsTasksOnceItsContextIsGone)
{
    auto context = std::make_unique<QObject>();
    auto dispatch = queuedDispatcher(context.get());
    int ran = 0;
    dispatch([&] { ++ran; });
    EXPECT_EQ(ran, 0); // not before the loop runs
    EXPECT_TRUE(test::spinUntil([&] { return ran == 1; }));

    dispatch([&] { ++ran; });
    context.reset();
    // One task was queued before the reset and this one comes after it; ran must stay 1, so
    // neither may run.
    dispatch([&] { ++ran; });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 1);
}

TEST(QueuedDispatcher, KeepsAThrowingTaskAwayFromTheEventLoop)
{
    QObject context;
    auto dispatch = queuedDispatcher(&context);
    bool after = false;
    dispatch([] { throw std::runtime_error("callback failed"); });
    dispatch([&] { after = true; });
    EXPECT_TRUE(test::spinUntil([&] { return after; }));
}

} // namespace
} // namespace vesk
