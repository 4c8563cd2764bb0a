// How long a disconnect and a node switch take from the request to the end of the core they stop, through the
// controller, the bridge and the stand-in core (on Windows under wine, a console program like the real core).
// The times are printed; a stop that sat out the runtime's 5-second grace before its kill fails.

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QElapsedTimer>
#include <QTimer>

#ifdef _WIN32
#include <windows.h>
#else
#include "client/platform/child_process.h"
#endif

#include <iostream>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

// Notes, every few milliseconds of the event loop, when the process `pid` has ended.
class CoreEndWatch {
public:
    explicit CoreEndWatch(qint64 pid)
        : m_pid(pid)
    {
#ifdef _WIN32
        m_handle = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        EXPECT_NE(m_handle, nullptr) << "cannot watch the core " << pid;
#endif
        m_clock.start();
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { look(); });
        m_timer.start();
    }
    ~CoreEndWatch()
    {
#ifdef _WIN32
        if (m_handle != nullptr) {
            ::CloseHandle(m_handle);
        }
#endif
    }
    CoreEndWatch(const CoreEndWatch &) = delete;
    CoreEndWatch &operator=(const CoreEndWatch &) = delete;

    // Milliseconds from the watch's start to the core's end; none while it runs.
    std::optional<qint64> endedAfterMs()
    {
        look();
        return m_endedAfter;
    }

private:
    void look()
    {
        if (m_endedAfter) {
            return;
        }
#ifdef _WIN32
        const bool ended = m_handle == nullptr || ::WaitForSingleObject(m_handle, 0) == WAIT_OBJECT_0;
#else
        const bool ended = !processRuns(m_pid);
#endif
        if (ended) {
            m_endedAfter = m_clock.elapsed();
            m_timer.stop();
        }
    }

    qint64 m_pid;
#ifdef _WIN32
    HANDLE m_handle = nullptr;
#endif
    QElapsedTimer m_clock;
    QTimer m_timer;
    std::optional<qint64> m_endedAfter;
};

class CoreStopTimeTest : public test::ConnectionFixture {
protected:
    qint64 corePid() { return m_bridge->runtime().processId(); }
};

TEST_F(CoreStopTimeTest, DisconnectAndNodeSwitchEndTheCoreOnTheirRequest)
{
    // Nodes that answer, so that no health check in flight holds the stop.
    test::OriginServer origin("through the core");
    importNodes({ u"Alpha"_s, u"Beta"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);

    const qint64 alphaCore = corePid();
    std::optional<qint64> switchMs;
    {
        CoreEndWatch watch(alphaCore);
        runTask(m_controller->selectNode(node(u"Beta"_s)));
        switchMs = watch.endedAfterMs();
    }
    ASSERT_EQ(status(), MihomoStatus::connected);
    ASSERT_NE(corePid(), alphaCore);
    ASSERT_TRUE(switchMs) << "the first core still runs after the switch";

    std::optional<qint64> disconnectMs;
    {
        CoreEndWatch watch(corePid());
        runTask(m_controller->disconnect());
        disconnectMs = watch.endedAfterMs();
    }
    ASSERT_EQ(status(), MihomoStatus::disconnected);
    ASSERT_TRUE(disconnectMs) << "the core still runs after the disconnect";

    std::cout << "from the request to the core's end: node switch " << *switchMs << " ms, disconnect " << *disconnectMs
              << " ms" << std::endl;
    RecordProperty("node_switch_ms", static_cast<int>(*switchMs));
    RecordProperty("disconnect_ms", static_cast<int>(*disconnectMs));
    // The runtime kills a core only 5 s after its stop request: a core that missed the request ends after that.
    EXPECT_LT(*switchMs, 4000);
    EXPECT_LT(*disconnectMs, 4000);
}

} // namespace
} // namespace vesk
