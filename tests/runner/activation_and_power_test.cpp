/*
 * Tests how a running instance answers commands on a local socket, and how a power request behaves
 * without a system bus. The server needs the event loop of the test's thread, so ask sends each
 * command from a second thread and spins the loop here until the answer is in.
 */
#include "runner/local_activation_server.h"
#include "runner/logind_power_request.h"
#include "runner/native/linux/linux_single_instance.h"
#include "tests/support/run_task.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

namespace vesk::runner {
namespace {

// Sends a command from another thread (as a second start does) while this thread runs the event loop.
std::optional<std::string> ask(const QString &socketPath, std::string_view command)
{
    // std::launch::async forces a real thread; a deferred task would never report ready to
    // wait_for below. The command is only a view, so its text must outlive the thread. The send is
    // given 5 seconds, less than the 10 seconds allowed for spinning.
    auto answer = std::async(std::launch::async, [path = socketPath.toStdString(), command] {
        return native::linux_impl::sendInstanceCommand(path, command, std::chrono::milliseconds(5000));
    });
    test::spinUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(10));
    return answer.get();
}

TEST(LocalActivationServerTest, AnswersActivateAndShutdownForUpdate)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("vesk.sock"));
    int activations = 0;
    bool acceptShutdown = false;
    LocalActivationServer server({ [&] { ++activations; }, [&] { return acceptShutdown; } });
    ASSERT_TRUE(server.listen(path)) << server.errorString().toStdString();
    EXPECT_EQ(
        QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());

    EXPECT_EQ(ask(path, "activate"), "1");
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(ask(path, "shutdownForUpdate"), "0");
    // The shutdown callback reads this variable by reference, so the running server changes its
    // answer from "0" to "1".
    acceptShutdown = true;
    EXPECT_EQ(ask(path, "shutdownForUpdate"), "1");
    EXPECT_EQ(ask(path, "reboot"), std::nullopt); // not a command: closed unanswered
    EXPECT_EQ(activations, 1);
}

TEST(LocalActivationServerTest, ReplacesASocketLeftBehindAndRemovesItsOwn)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("vesk.sock"));
    {
        LocalActivationServer crashed({ [] {}, [] { return false; } });
        ASSERT_TRUE(crashed.listen(path));
        // A crashed instance would leave the file; simulate by listening again with a new server on the same path.
        LocalActivationServer next({ [] {}, [] { return true; } });
        ASSERT_TRUE(next.listen(path));
        EXPECT_EQ(ask(path, "shutdownForUpdate"), "1");
    }
    // Both servers are destroyed by now, next before crashed, and the path they shared must be
    // free again.
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(LogindPowerRequestTest, WithoutASystemBusTheRequestIsRecorded)
{
    // No connection was opened under this name, so the object is not connected to a bus.
    LogindPowerRequest request(QDBusConnection(QStringLiteral("vesk-no-bus")));
    EXPECT_EQ(request.setNeeded(true), native::kSuccess);
    // Asking again for the same state adds nothing: the four calls leave two entries in the
    // record.
    EXPECT_EQ(request.setNeeded(true), native::kSuccess);
    EXPECT_TRUE(request.held());
    EXPECT_FALSE(request.inhibitorHeld());
    EXPECT_EQ(request.setNeeded(false), native::kSuccess);
    EXPECT_EQ(request.setNeeded(false), native::kSuccess);
    EXPECT_FALSE(request.held());
    EXPECT_EQ(request.record().changes(), (std::vector<bool> { true, false }));
}

} // namespace
} // namespace vesk::runner
