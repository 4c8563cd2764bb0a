// The client of the sharing service program: one run per command, its replies and exit codes, the error texts, and
// the runner's answer when the program is missing.
#include "client/core/errors/app_exception.h"
#include "client/features/sharing/services/sharing_background_service.h"
#include "tests/client/features/sharing/sharing_test_support.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk::network_sharing {
namespace {

// A small shell script plays the service program, so the real client starts a real process and
// reads real output. The environment variables steer the script: the client passes the command as
// its argument and the test chooses the reply through reply().
class BackgroundServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Creates the script at the path the client was given when the fixture was constructed.
        // Each test has its own temporary directory, so input files of one test cannot be mistaken
        // for those of another.
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Records its argument and standard input, then prints FAKE_OUT and exits with FAKE_CODE.
        script.write("#!/bin/sh\ncat > \"$FAKE_DIR/input-$1\"\nprintf '%s' \"$FAKE_OUT\"\nexit \"$FAKE_CODE\"\n");
        // The write handle has to be gone before the first run, because Linux refuses to execute a
        // file that is still open for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The script learns its directory through the environment it inherits from the test
        // process.
        qputenv("FAKE_DIR", dir.path().toUtf8());
    }
    void TearDown() override
    {
        // The environment belongs to the whole test process, so values left here would reach later
        // tests.
        for (const char *name : { "FAKE_DIR", "FAKE_OUT", "FAKE_CODE" }) {
            qunsetenv(name);
        }
    }

    // Sets what the script prints and returns for each run until the next call. The script prints
    // the text verbatim, without adding a newline, so an empty string means no output at all.
    void reply(const char *out, int code)
    {
        qputenv("FAKE_OUT", out);
        qputenv("FAKE_CODE", QByteArray::number(code));
    }

    // Runs the task and turns its outcome into text that can be compared. A task that succeeds
    // yields a marker no error message equals, so a missing failure shows up as a mismatch.
    // Exceptions outside AppException pass through and fail the test.
    template<typename T> QString failureOf(QCoro::Task<T> task)
    {
        try {
            test::runTask(std::move(task));
        } catch (const AppException &error) {
            return error.message();
        }
        return QStringLiteral("<succeeded>");
    }

    // Declaration order matters from here on: the program path is built from dir, and the client
    // needs both the path and the messenger.
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("vesk-sharing-service"));
    InMemoryMessenger messenger;
    test::FakeSharingRunner runner { messenger.hostEnd() };
    SharingBackgroundService client { program, borrowMessenger(messenger.appEnd()) };
};

TEST_F(BackgroundServiceTest, RepliesAndErrors)
{
    const QString generic = QStringLiteral(
        "The background service operation failed or authorization was cancelled. Check the service and retry.");
    reply("", 0);
    EXPECT_EQ(test::runTask(client.status()), Json::object()) << "no output counts as an empty object";
    reply(R"({"installed":true,"configured":false,"deviceId":""})", 0);
    EXPECT_TRUE(test::runTask(client.status())["installed"].get<bool>());

    // A run fails on a non-zero exit code even when its output says ok, and on an error field even
    // when the exit code is 0. Unknown error texts and an error that is not a string fall back to
    // the generic message.
    const struct {
        const char *out;
        int code;
        QString message;
    } failures[] = {
        { R"({"ok":true})", 1, generic },
        { R"({"error":"ADMIN_INSTALL_REQUIRED"})", 0,
            QStringLiteral("Install Vesk in Program Files as administrator to enable its background service.") },
        { R"({"error":"ADMIN_INSTALL_REQUIRED"})", 1,
            QStringLiteral("Install Vesk in Program Files as administrator to enable its background service.") },
        // The service's documented problems keep their own words.
        { R"({"error":"device identity mismatch"})", 1,
            QStringLiteral("The background service holds the settings of another device") },
        { R"({"error":"access denied"})", 1, QStringLiteral("The background service belongs to another user") },
        { R"({"error":"service setup was cancelled or failed"})", 1, generic },
        { R"({"error":42})", 1, generic },
    };
    for (const auto &f : failures) {
        reply(f.out, f.code);
        EXPECT_EQ(failureOf(client.install()), f.message) << f.out;
    }

    // Output that is not one JSON object is the decoder's failure, not a service answer.
    reply("[1,2]", 0);
    // ADD_FAILURE records the failure without throwing, so the catch is reached only through the
    // client's own exception.
    try {
        test::runTask(client.status());
        ADD_FAILURE() << "an array is no reply";
    } catch (const FormatError &) { }
}

TEST_F(BackgroundServiceTest, OneRunPerCommandWithTheSettingsOnStandardInput)
{
    reply(R"({"installed":true})", 0);
    const Json settings = Json::parse(R"({"deviceId":"d","enabled":true,"allowLan":false,"lanNetworks":"",)"
                                      R"("servers":[],"tunnels":[]})");
    test::runTask(client.configure(settings));
    test::runTask(client.remove());
    // The script names this file after its first argument, so opening it also proves that the
    // command word was passed as "configure".
    QFile input(dir.filePath(QStringLiteral("input-configure")));
    ASSERT_TRUE(input.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(input.readAll().toStdString()), settings);
    // The script's redirection creates the file even when nothing arrives, so an existing but
    // empty file shows that remove ran and sent no input.
    QFile removeInput(dir.filePath(QStringLiteral("input-remove")));
    ASSERT_TRUE(removeInput.open(QIODevice::ReadOnly));
    EXPECT_TRUE(removeInput.readAll().isEmpty());
}

TEST_F(BackgroundServiceTest, MissingProgram)
{
    // Shares the messenger with the fixture's client, so the fake runner's serviceInstalled
    // decides how the missing program is explained.
    SharingBackgroundService missing(dir.filePath(QStringLiteral("absent")), borrowMessenger(messenger.appEnd()));
    const QString text = QStringLiteral("The background service is missing. Install the complete Windows package.");
    runner.serviceInstalled = false;
    EXPECT_EQ(test::runTask(missing.status()).dump(), R"({"installed":false})");
    EXPECT_EQ(failureOf(missing.install()), text);
    // Once the runner reports an installed service, a missing program is an error for status too,
    // no longer a plain "not installed".
    runner.serviceInstalled = true;
    EXPECT_EQ(failureOf(missing.status()), text);
}

TEST(ServiceErrors, KnownTextsOnly)
{
    EXPECT_TRUE(knownServiceError("No physical network; retrying").has_value());
    EXPECT_TRUE(knownServiceError("Invalid stored sharing settings").has_value());
    // The refusal of an installation for another account, in the words of either platform's service.
    EXPECT_EQ(knownServiceError("service belongs to another user account"),
        knownServiceError("service belongs to another Windows account"));
    // Two unknown texts would also compare equal above, both being empty optionals, so this line
    // shows that the text is really known.
    EXPECT_TRUE(knownServiceError("service belongs to another user account").has_value());
    // The start of a known text is not enough: the entry accepted above continues with ";
    // retrying".
    EXPECT_FALSE(knownServiceError("No physical network").has_value());
    EXPECT_FALSE(knownServiceError("").has_value());
}

} // namespace
} // namespace vesk::network_sharing
