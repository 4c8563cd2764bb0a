/*
 * Tests both directions of the window activation channel with its two ends joined in memory.
 * initializeWindowActivation sends "ready" from the app's end, and the reply decides whether the
 * window is shown. The runner's end then calls "activate" or "shutdownForUpdate", and the tests
 * read the effect from the fake window manager and the reply.
 */
#include "client/app/window/window_activation.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "engine/channel_invoke.h"
#include "engine/channel_names.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "tests/client/ui/window/fake_window_manager.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

class WindowActivationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installMainWindow(m_manager, m_displays);
        // The answer is read when the call arrives, so a test sets m_readyAnswer before it
        // initialises the activation.
        m_runner.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            m_runnerCalls << QString::fromStdString(call.method);
            reply.success(ChannelValue(m_readyAnswer));
        });
    }
    // The installed window outlives a single test, so it is taken out again here.
    void TearDown() override { installMainWindow(nullptr, nullptr); }

    // Calls `method` from the runner's end and yields the reply.
    MethodResult callFromRunner(const std::string &method)
    {
        std::optional<MethodResult> result;
        m_runner.invokeMethod(method, {}, [&result](MethodResult r) { result = std::move(r); });
        test::spinUntil([&] { return result.has_value(); });
        // If the wait ends without a reply, the caller gets a "no_reply" error, so a success check
        // fails instead of reading an empty optional.
        return result.value_or(MethodResult::error("no_reply", ""));
    }

    std::shared_ptr<test::FakeWindowManager> m_manager = std::make_shared<test::FakeWindowManager>();
    std::shared_ptr<test::FakeDisplayGeometry> m_displays = std::make_shared<test::FakeDisplayGeometry>();
    // Declared before both channels because they are built from its ends, and members are built in
    // order of declaration and destroyed in reverse.
    InMemoryMessenger m_messenger;
    MethodChannel m_app { channels::kWindowActivation, m_messenger.appEnd() };
    MethodChannel m_runner { channels::kWindowActivation, m_messenger.hostEnd() };
    QStringList m_runnerCalls;
    bool m_readyAnswer = false;
};

TEST_F(WindowActivationTest, ReadyAnsweredTrueShowsTheWindowEvenWhenStartedMinimised)
{
    m_readyAnswer = true;
    m_manager->minimized = true;
    test::runTask(initializeWindowActivation(m_app, {}));
    EXPECT_EQ(m_runnerCalls, QStringList { QStringLiteral("ready") });
    EXPECT_TRUE(m_manager->visible);
    EXPECT_FALSE(m_manager->minimized);
}

TEST_F(WindowActivationTest, ActivateShowsTheWindowAndEveryCallIsAnswered)
{
    test::runTask(initializeWindowActivation(m_app, {}));
    EXPECT_FALSE(m_manager->visible);

    EXPECT_TRUE(callFromRunner("activate").isSuccess());
    EXPECT_TRUE(m_manager->visible);
    // Without an update action, "shutdownForUpdate" is answered and ignored; so is an unknown method.
    EXPECT_TRUE(callFromRunner("shutdownForUpdate").isSuccess());
    EXPECT_TRUE(callFromRunner("somethingElse").isSuccess());
}

TEST_F(WindowActivationTest, ShutdownForUpdateRunsTheActionAndAFailureIsTheCallsError)
{
    int runs = 0;
    bool fail = false;
    // The co_return makes this lambda a coroutine, so the throw is kept in the task and surfaces
    // when the task is awaited. The count rises before the throw, so a failed run counts too.
    std::function<QCoro::Task<>()> update = [&runs, &fail]() -> QCoro::Task<> {
        ++runs;
        if (fail) {
            throw StateError(QStringLiteral("update shutdown failed"));
        }
        co_return;
    };
    test::runTask(initializeWindowActivation(m_app, update));
    EXPECT_TRUE(callFromRunner("shutdownForUpdate").isSuccess());
    EXPECT_EQ(runs, 1);

    fail = true;
    const MethodResult failed = callFromRunner("shutdownForUpdate");
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().code, "window_activation_failed");
    EXPECT_EQ(runs, 2);

    // A failing "ready" fails the call but leaves the handler installed.
    m_runner.setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.error("nope", "refused"); });
    EXPECT_THROW(test::runTask(initializeWindowActivation(m_app, {})), std::exception);
    // The runner's handler is not needed for the next call, which goes the other way, to the
    // handler on the app's end.
    m_runner.setMethodCallHandler({});
    EXPECT_TRUE(callFromRunner("activate").isSuccess());
}

} // namespace
} // namespace vesk
