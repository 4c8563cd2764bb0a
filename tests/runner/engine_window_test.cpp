/*
 * Runs a whole engine window against fake native services and checks what it does from outside.
 * Calls enter through the app's end of an in-memory messenger, and calls the window makes come
 * back to two handlers that collect their method names. The fakes write their side effects to one
 * shared log, so comparing the log also checks the order in which filters, power request, endpoint
 * and job are released. Each test has to call create() first, because the fixture only builds the
 * engine and hands it the services.
 */
#include "engine/channel_names.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "runner/engine_window.h"
#include "runner/floating_traffic_bubble.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::runner {
namespace {

using Log = std::vector<std::string>;

class LoggingPower : public native::PowerRequest {
public:
    explicit LoggingPower(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    { }
    native::NativeError setNeeded(bool needed) override
    {
        // Only a change is logged, so repeating the same value adds no entry, and "power released"
        // can appear only after the request was really held.
        if (needed != m_held) {
            m_held = needed;
            m_log->push_back(needed ? "power held" : "power released");
        }
        return native::kSuccess;
    }
    bool held() const override { return m_held; }

private:
    std::shared_ptr<Log> m_log;
    bool m_held = false;
};

class LoggingJob : public native::ProcessJob {
public:
    explicit LoggingJob(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    { }
    native::NativeError watch(std::uint32_t processId) override
    {
        m_log->push_back("watch " + std::to_string(processId));
        // One flag stands for all watched processes: however many are watched, closing logs a
        // single entry.
        m_open = true;
        return native::kSuccess;
    }
    void close() override
    {
        // Closing without a watch, or a second time, logs nothing, so "job closed" marks the
        // moment a job in use ended.
        if (m_open) {
            m_log->push_back("job closed");
            m_open = false;
        }
    }

private:
    std::shared_ptr<Log> m_log;
    bool m_open = false;
};

class LoggingGuardBackend : public native::GuardBackend {
public:
    explicit LoggingGuardBackend(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    { }
    native::GuardInstallResult install(const native::GuardRequest &request) override
    {
        // The log text depends on whether the request names an extra program, which is how a test
        // sees that sharing changed the installed set.
        m_log->push_back("filters installed" + std::string(request.extraProgram.empty() ? "" : " with sharing core"));
        // The session stands for the installed filters. Whoever holds the pointer keeps them in
        // place, and destroying it is the removal.
        return { native::kSuccess, std::make_unique<Session>(m_log) };
    }
    // Just this one name counts as ready, so a true answer proves that the device name travelled
    // through the channel unchanged.
    bool isTunReady(const std::u16string &device) override { return device == u"Vesk TUN"; }

private:
    class Session : public native::GuardSession {
    public:
        explicit Session(std::shared_ptr<Log> log)
            : m_log(std::move(log))
        { }
        ~Session() override { m_log->push_back("filters removed"); }

    private:
        std::shared_ptr<Log> m_log;
    };
    std::shared_ptr<Log> m_log;
};

class LoggingEndpoint : public ActivationEndpoint {
public:
    explicit LoggingEndpoint(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    { }
    // Closing is logged by destruction alone, so the entry tells when the window lets go of its
    // endpoint.
    ~LoggingEndpoint() override { m_log->push_back("endpoint closed"); }

private:
    std::shared_ptr<Log> m_log;
};

class EngineWindowTest : public ::testing::Test {
protected:
    EngineWindowTest()
    {
        NativeServices services;
        services.guardBackend = std::make_unique<LoggingGuardBackend>(m_log);
        services.powerRequest = std::make_unique<LoggingPower>(m_log);
        services.processJob = std::make_unique<LoggingJob>(m_log);
        services.sharingServiceState = [] { return native::ServiceState::Absent; };
        services.physicalNetwork = [] { return std::nullopt; };
        // The path is read from the member at each call, so a test can change it after the engine
        // was built.
        services.sharingCorePath = [this] { return m_sharingCore; };
        services.openActivationEndpoint = [this](ActivationHandlers handlers) -> std::unique_ptr<ActivationEndpoint> {
            // Keeping the handlers lets a test call them as if a second start had sent its
            // request.
            m_handlers = std::move(handlers);
            return std::make_unique<LoggingEndpoint>(m_log);
        };
        m_engine = std::make_unique<EngineWindow>(m_messenger.hostEnd(), std::move(services));
        m_app.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            m_received.push_back(call.method);
            reply.success();
        });
        // Both handlers append to the same list, so the order of calls is kept across the two
        // channels. Arguments are not recorded.
        m_appFloating.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            m_received.push_back(call.method);
            reply.success();
        });
    }

    // A call from the app's end; the messenger without dispatcher answers at once.
    MethodResult call(const char *channel, const std::string &method, ChannelValue arguments = {})
    {
        MethodChannel end(channel, m_messenger.appEnd());
        std::optional<MethodResult> result;
        // The lambda writes to a local by reference, which is valid only because the reply arrives
        // before this method returns.
        end.invokeMethod(method, std::move(arguments), [&](MethodResult reply) { result = std::move(reply); });
        // A call without a reply becomes an error result, so the comparison in the test fails with
        // a readable value and not with an empty optional.
        return result.value_or(MethodResult::error("unanswered", ""));
    }

    std::shared_ptr<Log> m_log = std::make_shared<Log>();
    std::u16string m_sharingCore = u"/opt/vesk/vesk-share";
    ActivationHandlers m_handlers;
    InMemoryMessenger m_messenger;
    MethodChannel m_app { channels::kWindowActivation, m_messenger.appEnd() };
    MethodChannel m_appFloating { channels::kFloatingTraffic, m_messenger.appEnd() };
    std::vector<std::string> m_received;
    // Declared last and so destroyed first, while the log, the messenger and the members its
    // service lambdas reach through this still exist.
    std::unique_ptr<EngineWindow> m_engine;
};

TEST_F(EngineWindowTest, CreatesTheHiddenMainWindowWithEveryChannel)
{
    ASSERT_TRUE(m_engine->create());
    QWidget *window = m_engine->window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(1280, 720));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Vesk"));
    for (const auto channel :
        { native::RunnerChannel::FloatingTraffic, native::RunnerChannel::NetworkPower, native::RunnerChannel::TunGuard,
            native::RunnerChannel::NetworkSharing, native::RunnerChannel::WindowActivation }) {
        EXPECT_TRUE(m_engine->channelExists(channel));
    }
    EXPECT_EQ(
        call(channels::kTunGuard, "isTunReady", ChannelMap { { "device", "Vesk TUN" } }), MethodResult::success(true));
    // The answer is false because the fixture's service query reports Absent.
    EXPECT_EQ(call(channels::kNetworkSharing, "backgroundServiceInstalled"), MethodResult::success(false));
}

TEST_F(EngineWindowTest, AnActivationBeforeReadyIsRememberedAndReportedOnce)
{
    ASSERT_TRUE(m_engine->create());
    EXPECT_FALSE(m_handlers.shutdownForUpdate()); // before "ready": dropped, not remembered
    m_handlers.activate();
    EXPECT_TRUE(m_engine->activationPending());
    EXPECT_TRUE(m_received.empty());

    // The first "ready" answers true because an activation was waiting, and it uses that up. The
    // second finds nothing left and answers false.
    EXPECT_EQ(call(channels::kWindowActivation, "ready"), MethodResult::success(true));
    EXPECT_EQ(call(channels::kWindowActivation, "ready"), MethodResult::success(false));
    EXPECT_TRUE(m_engine->ready());

    // After "ready" an activation goes to the app at once as a method call, so nothing is left
    // pending afterwards.
    m_handlers.activate();
    EXPECT_TRUE(m_handlers.shutdownForUpdate());
    EXPECT_EQ(m_received, (std::vector<std::string> { "activate", "shutdownForUpdate" }));
    EXPECT_FALSE(m_engine->activationPending());
}

TEST_F(EngineWindowTest, DestroyingTheWindowReleasesInOrderAndTheJobClosesLast)
{
    ASSERT_TRUE(m_engine->create());
    QSignalSpy ended(m_engine.get(), &EngineWindow::windowDestroyed);
    // The test program's own path serves as the core, since it is sure to name an existing file.
    const std::string core = QCoreApplication::applicationFilePath().toStdString();
    ASSERT_EQ(call(channels::kTunGuard, "enable", ChannelMap { { "corePath", core }, { "device", "Vesk TUN" } }),
        MethodResult::success());
    ASSERT_EQ(call(channels::kNetworkPower, "setNeeded", true), MethodResult::success());
    // The number reaches only the fake job, so no real process is touched.
    ASSERT_EQ(call(channels::kNetworkSharing, "watchProcess", 4242), MethodResult::success());
    ASSERT_EQ(call(channels::kFloatingTraffic, "update", ChannelMap { { "enabled", true } }), MethodResult::success());
    ASSERT_NE(m_engine->bubble().window(), nullptr);
    // Drops the entries of the setup, so the exact comparison below covers the teardown alone.
    m_log->clear();

    // Deletes the widget and not the engine, which must outlive its window, report the end once
    // and give up its resources by itself.
    delete m_engine->window();

    EXPECT_EQ(ended.count(), 1);
    // "job closed" must not be here yet although a process is watched; it follows when the engine
    // object goes.
    EXPECT_EQ(*m_log, (Log { "endpoint closed", "power released", "filters removed" }));
    EXPECT_EQ(m_engine->bubble().window(), nullptr);
    for (const char *channel : { channels::kWindowActivation, channels::kNetworkPower, channels::kTunGuard,
             channels::kNetworkSharing, channels::kFloatingTraffic }) {
        EXPECT_EQ(call(channel, "anything"), MethodResult::notImplemented()) << channel;
    }
    m_engine.reset();
    EXPECT_EQ(m_log->back(), "job closed"); // watched processes end only with the window object
}

TEST_F(EngineWindowTest, SharingSwitchesTheGuardsExtraProgram)
{
    ASSERT_TRUE(m_engine->create());
    const std::string core = QCoreApplication::applicationFilePath().toStdString();
    ASSERT_EQ(call(channels::kTunGuard, "enable", ChannelMap { { "corePath", core }, { "device", "Vesk TUN" } }),
        MethodResult::success());
    EXPECT_EQ(call(channels::kNetworkSharing, "setEnabled", true), MethodResult::success());
    EXPECT_EQ(m_engine->guard().extraProgram(), u"/opt/vesk/vesk-share");
    EXPECT_EQ(call(channels::kNetworkSharing, "setEnabled", true), MethodResult::success());
    EXPECT_EQ(call(channels::kNetworkSharing, "setEnabled", false), MethodResult::success());
    // Each switch installs the new set before it removes the old one, so there is no moment
    // without filters. Enabling the guard gives one entry, sharing on gives two, the repeated call
    // none and sharing off two, five in all.
    EXPECT_EQ(*m_log,
        (Log { "filters installed", "filters installed with sharing core", "filters removed", "filters installed",
            "filters removed" }));

    m_sharingCore.clear(); // the runner's own path cannot be read
    EXPECT_EQ(call(channels::kNetworkSharing, "setEnabled", true),
        MethodResult::error("network_sharing", "Windows sharing setup failed: 87"));
}

TEST_F(EngineWindowTest, BubbleEventsReachTheAppUntilDisposed)
{
    ASSERT_TRUE(m_engine->create());
    ASSERT_EQ(call(channels::kFloatingTraffic, "update", ChannelMap { { "enabled", true } }), MethodResult::success());
    QWidget *bubble = m_engine->bubble().window();
    ASSERT_NE(bubble, nullptr);
    EXPECT_TRUE(bubble->isVisible());
    // The point is the middle of the 111 pixel window, and press and release fall on the same
    // spot, so this counts as a click and not a drag.
    QTest::mouseClick(bubble, Qt::LeftButton, {}, QPoint(55, 55));
    EXPECT_EQ(m_received, std::vector<std::string> { "showMain" });

    EXPECT_EQ(call(channels::kFloatingTraffic, "dispose"), MethodResult::success());
    EXPECT_EQ(m_engine->bubble().window(), nullptr);
    // Dispose does not end the bubble for good: a later update builds a new window, but its clicks
    // no longer reach the app.
    ASSERT_EQ(call(channels::kFloatingTraffic, "update", ChannelMap { { "enabled", true } }), MethodResult::success());
    ASSERT_NE(m_engine->bubble().window(), nullptr);
    QTest::mouseClick(m_engine->bubble().window(), Qt::LeftButton, {}, QPoint(55, 55));
    EXPECT_EQ(m_received.size(), 1u); // no callback after dispose
}

} // namespace
} // namespace vesk::runner
