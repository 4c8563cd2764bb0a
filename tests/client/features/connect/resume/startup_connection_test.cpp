// The start-up connection with the stand-in core: the records of the last run decide, the controller
// connects once the lists have loaded, and the observer keeps the session record in step.

#include "client/features/connect/resume/connection_resume_store.h"
#include "client/features/connect/resume/startup_connection.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QUuid>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

// Puts a resume store with a fixed version into the container, so a record written through it
// carries 2.0.0+5. Tests put in records with 1.9.0+4, and the difference shows whether a stored
// record is the old one or was written during the run.
class StartupConnectionTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        // The base set-up goes first, because the store below is built on the fixture's m_store
        // and registered in its m_container.
        test::ConnectionFixture::SetUp();
        ConnectionResumeStore::Options options;
        options.box = storeResumeRecordBox(*m_store->box(u"settings"_s));
        options.versionSource = []() -> QCoro::Task<QString> { co_return u"2.0.0+5"_s; };
        options.clock = [] { return QDateTime::currentDateTimeUtc(); };
        m_container->overrideWith(connectionResumeStoreProvider, std::make_shared<ConnectionResumeStore>(options));
    }
    Json sessionRecord(bool connected) const { return Json { { "version", "2.0.0+5" }, { "connected", connected } }; }
};

TEST_F(StartupConnectionTest, ReconnectsAfterARestartWhileConnectedAndFollowsTheCoreState)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    // The selection gives the connection its exit. The next test leaves this step out and gets an
    // error instead.
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    // The version here is older than the one the store reports, and the connection still has to
    // come back.
    put(u"desktop_connection_session"_s, Json { { "version", "1.9.0+4" }, { "connected", true } });

    runTask(resumeConnectionAfterFirstFrame(*m_container, false, false, false));
    ASSERT_EQ(status(), MihomoStatus::connected);
    // The status can change before the record is written, hence the wait. The record put in above
    // cannot satisfy the comparison, as its version differs.
    ASSERT_TRUE(spinUntil([&] { return setting(u"desktop_connection_session"_s) == sessionRecord(true); }, 10s))
        << "the observer records the connection";

    // After a disconnect the record must say false, which is the value that keeps the next start
    // from connecting.
    runTask(m_controller->disconnect());
    ASSERT_TRUE(spinUntil([&] { return setting(u"desktop_connection_session"_s) == sessionRecord(false); }, 10s));
}

TEST_F(StartupConnectionTest, RecordsAndFlagsDecideAndFailuresShowInTheCoreState)
{
    // The user was disconnected before the restart: no connection, even with automatic connection on.
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    put(u"auto_connect_on_start"_s, Json(true));
    put(u"desktop_connection_session"_s, Json { { "version", "1.9.0+4" }, { "connected", false } });
    runTask(resumeConnectionAfterFirstFrame(*m_container, false, false, false));
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    // The connected value stays false while the version moves from 1.9.0+4 to 2.0.0+5. It is read
    // without a wait, so the write must be done when the task ends.
    EXPECT_EQ(setting(u"desktop_connection_session"_s), sessionRecord(false));

    // Restarted elevated to connect, with no exit chosen: the connect's failure shows as the core's error.
    runTask(resumeConnectionAfterFirstFrame(*m_container, true, false, false));
    // The stored record still says disconnected, so an attempt at all shows that the first flag
    // outranks the record.
    EXPECT_EQ(status(), MihomoStatus::error);
    EXPECT_EQ(m_bridge->state().value().errorMessage(), u"Select a node or node group first"_s);
}

// The log lines recorded after `marker`, without their time.
QStringList linesAfter(const QString &marker)
{
    QStringList lines;
    bool after = false;
    for (const QString &line : ConnectionLog::instance().entries()) {
        // Matches the end of the line, since the log puts time, level and tag before the message.
        // The marker line itself is left out, and an unknown marker gives an empty list.
        if (line.endsWith(marker)) {
            after = true;
        } else if (after) {
            // Cuts up to and including the first space. A line without a space stays whole,
            // because indexOf gives -1 and the cut then starts at 0.
            lines << line.mid(line.indexOf(u' ') + 1);
        }
    }
    return lines;
}

// A start-up connection that fails says why in the log, however the failed attempt left the core state.
TEST_F(StartupConnectionTest, AFailedStartupConnectionLeavesAnErrorLineWithItsReason)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString reason;
    };
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    // Lives outside the cases so that the variables set by arrange are still in place when the
    // connection starts.
    std::unique_ptr<test::ScopedEnvironment> environment;
    const QString hivePath = QString::fromStdString(m_registry->hiveFile(platform::RegistryHive::currentUser).string());
    QFile hive(hivePath);
    ASSERT_TRUE(hive.open(QIODevice::ReadOnly));
    // Taken before the first case overwrites the file, and written back after each one.
    const QByteArray goodHive = hive.readAll();
    hive.close();
    const auto writeHive = [&hive](const QByteArray &content) {
        ASSERT_TRUE(hive.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hive.write(content);
        hive.close();
    };
    const std::vector<Case> cases {
        { "damaged registry file", [&] { writeHive("{ not json"); }, u"is damaged"_s },
        { "core that exits at once",
            [&] {
                environment.reset(new test::ScopedEnvironment(
                    { { "STANDIN_EXIT_AFTER_MS", "0" }, { "STANDIN_EXIT_MESSAGE", "cannot open tun" } }));
            },
            u"cannot open tun"_s },
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        // The log instance is shared by the cases, so a fresh id per case keeps the lines of an
        // earlier case from counting for this one.
        const QString marker = u"startup case %1"_s.arg(QUuid::createUuid().toString());
        ConnectionLog::instance().record(u"INFO"_s, u"test"_s, marker);
        entry.arrange();
        // The failure must end up in the log and not as an exception, which would leave the loop
        // before the checks.
        runTask(restoreStartupConnection(*m_container, true));
        EXPECT_NE(status(), MihomoStatus::connected);
        bool found = false;
        for (const QString &line : linesAfter(marker)) {
            // The prefix and the reason have to stand in the same line; two separate lines do not
            // count.
            found = found
                || (line.startsWith(u"[ERROR] [connection] Startup connection failed: "_s)
                    && line.contains(entry.reason));
        }
        EXPECT_TRUE(found) << linesAfter(marker).join(u'\n').toStdString();
        // Both repairs run after either case: resetting an empty pointer does nothing, and the
        // good content can be written again without effect.
        environment.reset();
        writeHive(goodHive);
    }
}

} // namespace
} // namespace vesk
