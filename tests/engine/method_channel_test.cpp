/*
 * Exercises method channels between the two ends of an in-memory messenger: a call goes to the
 * handler on the opposite end, and its reply comes back to the invoker's callback. Without a
 * dispatcher this happens inside invokeMethod, so results can be checked right after it; with
 * ManualQueue nothing moves until runAll. A call gets one answer even if the handler throws,
 * answers twice, drops its reply or does not exist. The exception is a messenger destroyed with
 * the call still queued, after which no answer comes.
 */
#include "engine/channel_names.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "engine/standard_method_codec.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vesk {
namespace {

// A dispatcher that queues tasks until the test runs them, like an event loop would.
class ManualQueue {
public:
    // The returned function holds a pointer to this queue, so the queue must stay in place and
    // outlive whatever still dispatches through it.
    InMemoryMessenger::Dispatcher dispatcher()
    {
        return [this](InMemoryMessenger::Task task) { m_tasks.push_back(std::move(task)); };
    }
    // Runs tasks (also those queued while running) until none is left; returns how many ran.
    int runAll()
    {
        int count = 0;
        while (!m_tasks.empty()) {
            // The task leaves the queue before it runs, because running it may push to m_tasks:
            // delivering a call queues the reply, which the loop then picks up in the same runAll.
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            task();
            ++count;
        }
        return count;
    }
    std::size_t pending() const { return m_tasks.size(); }

private:
    std::deque<InMemoryMessenger::Task> m_tasks;
};

// Collects the results one invoker receives.
struct Results {
    std::vector<MethodResult> received;
    // The callback writes through this, so a Results must stay in place until the last reply has
    // arrived or can no longer come.
    MethodChannel::ResultCallback callback()
    {
        return [this](MethodResult result) { received.push_back(std::move(result)); };
    }
};

TEST(MethodChannel, CallsReachTheOtherEndsHandlerAndItsReplyComesBack)
{
    InMemoryMessenger messenger;
    MethodChannel runner(channels::kNetworkSharing, messenger.hostEnd());
    MethodChannel app(channels::kNetworkSharing, messenger.appEnd());
    std::vector<MethodCall> seen;
    runner.setMethodCallHandler([&](const MethodCall &call, MethodChannel::Reply reply) {
        seen.push_back(call);
        reply.success(ChannelMap { { "name", "Ethernet" }, { "ipv4", "192.0.2.7" } });
    });

    Results results;
    app.invokeMethod("physicalNetwork", ChannelValue(), results.callback());

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "physicalNetwork");
    ASSERT_EQ(results.received.size(), 1u);
    ASSERT_TRUE(results.received[0].isSuccess());
    EXPECT_EQ(results.received[0].value().toMap().find("name")->toString(), "Ethernet");
}

TEST(MethodChannel, EachEndHasItsOwnHandlerForTheSameChannel)
{
    InMemoryMessenger messenger;
    MethodChannel runner(channels::kWindowActivation, messenger.hostEnd());
    MethodChannel app(channels::kWindowActivation, messenger.appEnd());
    int activations = 0;
    // Both channels have the same name, yet the handlers do not replace each other, since each is
    // set on its own end. A call goes to the opposite end: "ready" from app gets false from
    // runner, and "activate" from runner raises activations.
    runner.setMethodCallHandler([](const MethodCall &, MethodChannel::Reply reply) { reply.success(false); });
    app.setMethodCallHandler([&](const MethodCall &call, MethodChannel::Reply reply) {
        if (call.method == "activate") {
            ++activations;
        }
        reply.success();
    });

    Results fromRunner;
    app.invokeMethod("ready", {}, fromRunner.callback());
    runner.invokeMethod("activate");

    ASSERT_EQ(fromRunner.received.size(), 1u);
    EXPECT_EQ(fromRunner.received[0], MethodResult::success(false));
    EXPECT_EQ(activations, 1);
}

TEST(MethodChannel, UnknownMethodsAndMissingHandlersAnswerNotImplemented)
{
    InMemoryMessenger messenger;
    MethodChannel runner(channels::kNetworkPower, messenger.hostEnd());
    MethodChannel app(channels::kNetworkPower, messenger.appEnd());
    MethodChannel unhandled(channels::kTunGuard, messenger.appEnd());
    runner.setMethodCallHandler([](const MethodCall &call, MethodChannel::Reply reply) {
        if (call.method == "setNeeded") {
            reply.success();
        } else {
            reply.notImplemented();
        }
    });

    Results results;
    // The handler compares the name exactly, so the capital S makes this an unknown method, and
    // the valid argument does not matter.
    app.invokeMethod("SetNeeded", true, results.callback());
    unhandled.invokeMethod("enable", ChannelMap {}, results.callback());

    ASSERT_EQ(results.received.size(), 2u);
    EXPECT_TRUE(results.received[0].isNotImplemented());
    EXPECT_TRUE(results.received[1].isNotImplemented());
}

TEST(MethodChannel, ErrorRepliesReachTheInvokerWithCodeMessageAndDetails)
{
    InMemoryMessenger messenger;
    MethodChannel runner(channels::kNetworkPower, messenger.hostEnd());
    MethodChannel app(channels::kNetworkPower, messenger.appEnd());
    runner.setMethodCallHandler([](const MethodCall &call, MethodChannel::Reply reply) {
        if (!call.arguments.isBool()) {
            reply.error("power_arguments", "Expected a boolean", ChannelList { 1 });
            return;
        }
        reply.success();
    });

    Results results;
    app.invokeMethod("setNeeded", 1, results.callback());

    ASSERT_EQ(results.received.size(), 1u);
    EXPECT_EQ(results.received[0], MethodResult::error("power_arguments", "Expected a boolean", ChannelList { 1 }));
}

TEST(MethodChannel, HandlerFaultsStillAnswerExactlyOnce)
{
    InMemoryMessenger messenger;
    MethodChannel runner(channels::kFloatingTraffic, messenger.hostEnd());
    MethodChannel app(channels::kFloatingTraffic, messenger.appEnd());
    std::optional<MethodChannel::Reply> kept;
    runner.setMethodCallHandler([&](const MethodCall &call, MethodChannel::Reply reply) {
        if (call.method == "throws") {
            throw std::runtime_error("bubble exploded");
        }
        if (call.method == "twice") {
            reply.success(1);
            // Only the first answer counts; this one and the error after it must leave no trace in
            // the results.
            reply.success(2);
            reply.error("late", "ignored");
        }
        if (call.method == "keeps") {
            // The copy keeps the reply alive after the handler returns. In the "drops" case no
            // copy is left, and the caller is told not implemented at once.
            kept = reply;
        }
        // "drops": returns without answering
    });

    Results thrown, twice, dropped, keeps;
    app.invokeMethod("throws", {}, thrown.callback());
    app.invokeMethod("twice", {}, twice.callback());
    app.invokeMethod("drops", {}, dropped.callback());
    app.invokeMethod("keeps", {}, keeps.callback());

    ASSERT_EQ(thrown.received.size(), 1u);
    EXPECT_EQ(thrown.received[0], MethodResult::error(kHandlerFailedCode, "bubble exploded"));
    EXPECT_EQ(twice.received, (std::vector<MethodResult> { MethodResult::success(1) }));
    // A dropped reply answers rather than leaving the caller waiting forever.
    EXPECT_EQ(dropped.received, (std::vector<MethodResult> { MethodResult::notImplemented() }));
    // A kept reply may answer later.
    EXPECT_TRUE(keeps.received.empty());
    kept->success("later");
    EXPECT_EQ(keeps.received, (std::vector<MethodResult> { MethodResult::success("later") }));
    // Letting go of a reply that has already answered must not send a not-implemented answer on
    // top.
    kept.reset();
    EXPECT_EQ(keeps.received.size(), 1u);
}

TEST(MethodChannel, MalformedCallsAndRepliesBecomeErrors)
{
    InMemoryMessenger messenger;
    MethodChannel runner(channels::kTunGuard, messenger.hostEnd());
    int handled = 0;
    runner.setMethodCallHandler([&](const MethodCall &, MethodChannel::Reply reply) {
        ++handled;
        reply.success();
    });

    std::optional<MethodResult> callResult;
    // Raw bytes bypass the encoding that invokeMethod would do. They announce text of 9 bytes but
    // carry only 'x', so decoding the call fails before the handler is reached and handled stays
    // 0. The caller still gets a well-formed error reply, which the callback decodes.
    messenger.appEnd().send(channels::kTunGuard, ByteBuffer { 7, 9, 'x' },
        [&](std::optional<ByteBuffer> reply) { callResult = StandardMethodCodec::decodeResult(*reply); });
    EXPECT_EQ(handled, 0);
    ASSERT_TRUE(callResult && callResult->isError());
    EXPECT_EQ(callResult->error().code, kMalformedMessageCode);

    // A peer that answers garbage.
    messenger.hostEnd().setMessageHandler(channels::kTunGuard, [](const ByteBuffer &, BinaryReply reply) {
        reply(ByteBuffer { 0, 42 });
    });
    MethodChannel app(channels::kTunGuard, messenger.appEnd());
    Results results;
    app.invokeMethod("disable", {}, results.callback());
    ASSERT_EQ(results.received.size(), 1u);
    ASSERT_TRUE(results.received[0].isError());
    EXPECT_EQ(results.received[0].error().code, kMalformedMessageCode);
}

TEST(MethodChannel, DestroyingAChannelRemovesItsHandler)
{
    InMemoryMessenger messenger;
    MethodChannel app(channels::kTunGuard, messenger.appEnd());
    {
        // The inner block ends runner's life before the call. Were its handler still registered,
        // the call would get a success instead.
        MethodChannel runner(channels::kTunGuard, messenger.hostEnd());
        runner.setMethodCallHandler([](const MethodCall &, MethodChannel::Reply reply) { reply.success(); });
    }
    Results results;
    app.invokeMethod("disable", {}, results.callback());
    EXPECT_EQ(results.received, (std::vector<MethodResult> { MethodResult::notImplemented() }));
}

TEST(InMemoryMessenger, WithADispatcherDeliversAndRepliesOnlyWhenTheLoopRuns)
{
    ManualQueue queue;
    InMemoryMessenger messenger(queue.dispatcher());
    MethodChannel runner(channels::kNetworkSharing, messenger.hostEnd());
    MethodChannel app(channels::kNetworkSharing, messenger.appEnd());
    int calls = 0;
    runner.setMethodCallHandler([&](const MethodCall &call, MethodChannel::Reply reply) {
        ++calls;
        reply.success(call.arguments);
    });

    Results results;
    app.invokeMethod("watchProcess", 4242, results.callback());
    // The call is still waiting in the queue, so neither side has seen anything yet.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(results.received.empty());

    EXPECT_EQ(queue.runAll(), 2); // delivery, then the reply
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(results.received, (std::vector<MethodResult> { MethodResult::success(4242) }));
}

TEST(InMemoryMessenger, DropsQueuedMessagesOnceDestroyed)
{
    ManualQueue queue;
    Results results;
    {
        // The queue and the results sit outside this block so that they outlive the messenger. At
        // the closing brace the app channel goes first and the messenger after it, leaving one
        // delivery in the queue.
        InMemoryMessenger messenger(queue.dispatcher());
        MethodChannel app(channels::kNetworkPower, messenger.appEnd());
        app.invokeMethod("setNeeded", true, results.callback());
    }
    EXPECT_EQ(queue.pending(), 1u);
    // The leftover task must do nothing now that the messenger is gone, and the callback must not
    // be called.
    queue.runAll();
    EXPECT_TRUE(results.received.empty());
}

} // namespace
} // namespace vesk
