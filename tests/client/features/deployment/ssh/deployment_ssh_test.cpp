#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/remote/deployment_commands.h"
#include "client/features/deployment/ssh/deployment_connection.h"
#include "tests/client/features/deployment/support/loopback_sshd.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;
using vesk::test::LoopbackSshd;
using vesk::test::runTask;

namespace {

DeploymentServer serverFor(const LoopbackSshd &sshd)
{
    DeploymentServer server;
    server.id = QStringLiteral("loopback");
    server.name = QStringLiteral("Loopback");
    server.host = QStringLiteral("127.0.0.1");
    server.username = QStringLiteral("root");
    server.password = LoopbackSshd::rootPassword();
    server.sshPort = sshd.port();
    server.port = 443;
    server.sni = QStringLiteral("www.example.com");
    server.fingerprint = sshd.hostFingerprint();
    return server;
}

std::unique_ptr<DeploymentConnection> connect(const DeploymentServer &server)
{
    return runTask(DeploymentSSH::connect(server));
}

template<typename Error> QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &error) {
        return error.message();
    } catch (const std::exception &other) {
        return QStringLiteral("<other error> ") + QString::fromUtf8(other.what());
    }
    return QStringLiteral("<no error>");
}

// One private key made by ssh-keygen, with its public line.
struct TestKey {
    QString privateKey;
    QString publicKey;
};

TestKey makeKey(const QString &dir, const QString &name, const QStringList &arguments, const QString &passphrase = {})
{
    const QString path = dir + QLatin1Char('/') + name;
    QStringList all { QStringLiteral("-q"), QStringLiteral("-N"), passphrase, QStringLiteral("-f"), path };
    all += arguments;
    if (!test::runProgram(QStringLiteral("ssh-keygen"), all)) {
        ADD_FAILURE() << "ssh-keygen failed for " << name.toStdString();
        return {};
    }
    QFile privateFile(path);
    QFile publicFile(path + QStringLiteral(".pub"));
    privateFile.open(QIODevice::ReadOnly);
    publicFile.open(QIODevice::ReadOnly);
    return { QString::fromUtf8(privateFile.readAll()), QString::fromUtf8(publicFile.readAll()) };
}

class DeploymentSshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_sshd = new LoopbackSshd();
        QString error;
        if (!s_sshd->start(&error)) {
            s_error = error;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_sshd;
        s_sshd = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_error.isEmpty()) << s_error.toStdString(); }

    static LoopbackSshd *s_sshd;
    static QString s_error;
};

LoopbackSshd *DeploymentSshTest::s_sshd = nullptr;
QString DeploymentSshTest::s_error;

} // namespace

TEST_F(DeploymentSshTest, PasswordLoginRunsWithInputAndReportsTheHostKey)
{
    auto connection = connect(serverFor(*s_sshd));
    EXPECT_EQ(connection->fingerprint(), s_sshd->hostFingerprint());
    EXPECT_TRUE(connection->fingerprint().startsWith(QStringLiteral("SHA256:")));
    EXPECT_EQ(runTask(connection->run(QStringLiteral("cat; echo; id -u"), QStringLiteral("  héllo \n wörld"))),
        QStringLiteral("héllo \n wörld\n0"));
    // Several runs share one client; absent input is end of input at once.
    EXPECT_EQ(runTask(connection->run(QStringLiteral("wc -c"))), QStringLiteral("0"));
    connection->close();
    connection->close();
    EXPECT_THROW(runTask(connection->run(QStringLiteral("true"))), DeploymentSshError);
}

TEST_F(DeploymentSshTest, DeadPortsAreTheClientsOwnErrors)
{
    // Nothing listens on the SSH port of this copy: the connection attempt itself fails.
    auto closed = serverFor(*s_sshd);
    closed.password = QStringLiteral("not the password");
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    closed.sshPort = probe.serverPort();
    probe.close();
    EXPECT_THROW(connect(closed), DeploymentSshError);
}

// The password attempts sshd logged: each "password" request and each keyboard-interactive round that
// carried an answer.
int passwordAttempts(const QString &log)
{
    static const QRegularExpression kAttempt(
        QStringLiteral("(Failed|Accepted|Partial) password for|(Failed|Accepted|Partial) keyboard-interactive/pam for|"
                       "Postponed keyboard-interactive/pam for"));
    int count = 0;
    for (auto it = kAttempt.globalMatch(log); it.hasNext(); it.next()) {
        ++count;
    }
    return count;
}

// Each way a server turns a password login down ends with its own text soon after the server's answer
// (the stall at the login's own limit), and the password reached the server at most once.
TEST(DeploymentSshLogin, EachRefusalSaysWhyAtOnceAndSendsThePasswordOnce)
{
    using namespace std::chrono_literals;
    const QString wrong = QStringLiteral("not the password");
    const QString stallPam = QStringLiteral("auth required pam_exec.so quiet /bin/sleep 30\nauth required pam_unix.so");
    // After a correct password, PAM asks a second question.
    const QString secondQuestion = QStringLiteral("auth required pam_unix.so\nauth required pam_stress.so");
    struct Row {
        const char *name;
        LoopbackSshd::Options options;
        QString password;
        QString text;
        std::chrono::milliseconds limit; // the client's connect limit
        std::chrono::milliseconds answer; // when the client ends (pam_unix's failure delay, or the limit)
        int attempts; // password attempts sshd logs
    };
    const QString further = QStringLiteral("The server asks for a further login step that Vesk does not support");
    const std::vector<Row> rows {
        { "wrong password", {}, wrong, QStringLiteral("The server refused the SSH password"), 20s, 2500ms, 1 },
        { "wrong password, keyboard-interactive only", { .passwordAuthentication = false }, wrong,
            QStringLiteral("The server refused the SSH password"), 20s, 2500ms, 1 },
        { "MaxAuthTries 1, wrong password", { .maxAuthTries = 1 }, wrong,
            QStringLiteral("The server ended the SSH login: Too many authentication failures"), 20s, 2500ms, 1 },
        { "PasswordAuthentication no", { .passwordAuthentication = false, .keyboardInteractive = false },
            LoopbackSshd::rootPassword(),
            QStringLiteral("The server allows only key login; choose Private key in the server settings"), 20s, 0ms,
            0 },
        { "a second PAM question", { .passwordAuthentication = false, .pamAuth = secondQuestion },
            LoopbackSshd::rootPassword(), further, 20s, 0ms, 1 },
        { "AuthenticationMethods password,keyboard-interactive",
            { .authenticationMethods = QStringLiteral("password,keyboard-interactive") }, LoopbackSshd::rootPassword(),
            further, 20s, 0ms, 1 },
        { "a stall in PAM", { .pamAuth = stallPam }, LoopbackSshd::rootPassword(),
            QStringLiteral("The SSH login timed out"), 4s, 4s, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackSshd sshd(row.options);
        QString error;
        ASSERT_TRUE(sshd.start(&error)) << error.toStdString();
        DeploymentServer server = serverFor(sshd);
        server.password = row.password;
        DeploymentConnectOptions options;
        options.connectTimeout = row.limit;
        QElapsedTimer timer;
        timer.start();
        const QString text = errorOf<DeploymentSshError>([&] { runTask(DeploymentSSH::connect(server, options)); });
        const qint64 elapsed = timer.elapsed();
        EXPECT_EQ(text, row.text);
        // PAM's failure delay varies from run to run, so only the client's own limit has a lower bound.
        if (row.answer == row.limit) {
            EXPECT_GE(elapsed, row.limit.count() - 1000);
            EXPECT_LT(elapsed, row.limit.count() + 5000);
        } else {
            // "At once": on the server's refusal, well before the client's own limit (a loaded machine may
            // stretch sshd's answer by seconds, never to half the limit).
            EXPECT_LT(elapsed, row.limit.count() / 2);
        }
        // sshd's log line of the attempt may trail the client's end.
        test::waitUntil([&] { return passwordAttempts(sshd.log()) >= row.attempts; }, 5000);
        QTest::qWait(300);
        const QString log = sshd.log();
        EXPECT_EQ(passwordAttempts(log), row.attempts) << log.toStdString();
    }
}

TEST_F(DeploymentSshTest, KeyboardInteractiveAnswersTheSinglePasswordPrompt)
{
    LoopbackSshd sshd(LoopbackSshd::Options { .passwordAuthentication = false, .keyboardInteractive = true });
    QString error;
    ASSERT_TRUE(sshd.start(&error)) << error.toStdString();
    auto connection = connect(serverFor(sshd));
    EXPECT_EQ(runTask(connection->run(QStringLiteral("echo kbd"))), QStringLiteral("kbd"));
    EXPECT_TRUE(sshd.log().contains(QStringLiteral("keyboard-interactive"))) << sshd.log().toStdString();
}

TEST_F(DeploymentSshTest, EveryAcceptedKeyKindLogsIn)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QStringList arguments;
        QString passphrase;
    };
    const std::vector<Case> cases {
        { "openssh-ed25519", { QStringLiteral("-t"), QStringLiteral("ed25519") }, {} },
        { "openssh-ed25519-encrypted", { QStringLiteral("-t"), QStringLiteral("ed25519") },
            QStringLiteral("correct horse") },
        { "pem-rsa",
            { QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("2048"),
                QStringLiteral("-m"), QStringLiteral("PEM") },
            {} },
        { "pem-rsa-encrypted",
            { QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("2048"),
                QStringLiteral("-m"), QStringLiteral("PEM") },
            QStringLiteral("battery staple") },
        { "pem-ec", { QStringLiteral("-t"), QStringLiteral("ecdsa"), QStringLiteral("-m"), QStringLiteral("PEM") },
            {} },
        { "pem-ec-encrypted",
            { QStringLiteral("-t"), QStringLiteral("ecdsa"), QStringLiteral("-m"), QStringLiteral("PEM") },
            QStringLiteral("tr0ub4dor&3") },
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.name);
        const TestKey key = makeKey(dir.path(), QString::fromLatin1(item.name), item.arguments, item.passphrase);
        s_sshd->authorize(key.publicKey);
        auto server = serverFor(*s_sshd);
        server.authMethod = DeploymentAuthMethod::privateKey;
        server.password.clear();
        server.sshPrivateKey = QStringLiteral("\n  ") + key.privateKey + QStringLiteral("\n"); // trimmed before use
        server.sshKeyPassphrase = item.passphrase;
        auto connection = connect(server);
        EXPECT_EQ(runTask(connection->run(QStringLiteral("echo ok"))), QStringLiteral("ok"));
        if (!item.passphrase.isEmpty()) {
            server.sshKeyPassphrase = QStringLiteral("wrong passphrase");
            EXPECT_EQ(errorOf<FormatError>([&] { connect(server); }),
                QStringLiteral("Invalid SSH private key, unsupported format, or incorrect passphrase"));
        }
    }
}

TEST_F(DeploymentSshTest, UnusableKeysAreRefusedBeforeAnyConnection)
{
    QTemporaryDir dir;
    const TestKey pkcs8 = makeKey(dir.path(), QStringLiteral("pkcs8"),
        { QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("2048"),
            QStringLiteral("-m"), QStringLiteral("PKCS8") });
    ASSERT_TRUE(pkcs8.privateKey.contains(QStringLiteral("BEGIN PRIVATE KEY")));
    const TestKey encrypted = makeKey(dir.path(), QStringLiteral("enc"),
        { QStringLiteral("-t"), QStringLiteral("ed25519") }, QStringLiteral("secret phrase"));
    const TestKey encryptedPem = makeKey(dir.path(), QStringLiteral("encpem"),
        { QStringLiteral("-t"), QStringLiteral("ecdsa"), QStringLiteral("-m"), QStringLiteral("PEM") },
        QStringLiteral("secret phrase"));
    s_sshd->authorize(pkcs8.publicKey);
    const QString unsupported = QStringLiteral("Unsupported SSH private key format");
    const QString passphrase = QStringLiteral("This SSH key requires a passphrase");
    const std::vector<std::pair<QString, QString>> cases {
        { pkcs8.privateKey, unsupported },
        { QStringLiteral("not a key at all"), unsupported },
        { QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"), unsupported },
        { encrypted.privateKey, passphrase },
        { encryptedPem.privateKey, passphrase },
    };
    const QString before = s_sshd->log();
    for (const auto &[key, message] : cases) {
        auto server = serverFor(*s_sshd);
        server.authMethod = DeploymentAuthMethod::privateKey;
        server.sshPrivateKey = key;
        EXPECT_EQ(errorOf<FormatError>([&] { connect(server); }), message);
    }
    // None of them reached the server.
    EXPECT_EQ(s_sshd->log(), before);
}

TEST_F(DeploymentSshTest, UnknownHostKeyStopsBeforeCredentials)
{
    auto server = serverFor(*s_sshd);
    server.fingerprint.clear();
    server.password = QStringLiteral("a wrong password the server would log");
    const qsizetype logged = s_sshd->log().size();
    try {
        connect(server);
        FAIL() << "connected without a confirmed host key";
    } catch (const DeploymentHostKeyUnconfirmed &error) {
        EXPECT_EQ(error.fingerprint(), s_sshd->hostFingerprint());
        EXPECT_TRUE(error.message().contains(error.fingerprint()));
    }
    const QString after = s_sshd->log().mid(logged);
    EXPECT_FALSE(after.contains(QStringLiteral("Failed"))) << after.toStdString();
    EXPECT_FALSE(after.contains(QStringLiteral("Accepted"))) << after.toStdString();

    // The confirmed fingerprint goes on.
    server.fingerprint = s_sshd->hostFingerprint();
    server.password = LoopbackSshd::rootPassword();
    EXPECT_NO_THROW(connect(server));
}

TEST_F(DeploymentSshTest, ChangedHostKeyIsRefused)
{
    auto server = serverFor(*s_sshd);
    QString changed = server.fingerprint;
    changed[changed.size() - 1] = changed.back() == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    server.fingerprint = changed;
    const qsizetype logged = s_sshd->log().size();
    try {
        connect(server);
        FAIL() << "connected to a changed host key";
    } catch (const DeploymentHostKeyChanged &error) {
        EXPECT_EQ(error.message(), QStringLiteral("SSH host key changed"));
        // Both keys, for the user to compare after a reinstall.
        EXPECT_EQ(error.pinned(), changed);
        EXPECT_EQ(error.presented(), s_sshd->hostFingerprint());
    }
    const QString after = s_sshd->log().mid(logged);
    EXPECT_FALSE(after.contains(QStringLiteral("Accepted"))) << after.toStdString();
    EXPECT_FALSE(after.contains(QStringLiteral("Failed"))) << after.toStdString();
}

TEST_F(DeploymentSshTest, OutputLimitsAndFailureTexts)
{
    auto connection = connect(serverFor(*s_sshd));
    const QString chatty = QStringLiteral(
        "head -c 99990 /dev/zero | tr '\\0' a; printf TAIL-MARK; printf 'E%.0s' $(seq 20000) >&2; exit %1");
    const QString tail = runTask(connection->run(chatty.arg(0)));
    EXPECT_TRUE(tail.endsWith(QStringLiteral("aTAIL-MARK")));
    EXPECT_GE(tail.size(), 16384);
    EXPECT_LE(tail.size(), 32768);

    const QString failure = errorOf<StateError>([&] { runTask(connection->run(chatty.arg(1))); });
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Remote command failed (1): aaaa")))
        << failure.left(80).toStdString();
    const qsizetype split = failure.indexOf(QStringLiteral("TAIL-MARK\nE"));
    ASSERT_GT(split, 0);
    const qsizetype stderrSize = failure.size() - split - 10;
    EXPECT_GE(stderrSize, 8192);
    EXPECT_LE(stderrSize, 16384);

    EXPECT_EQ(errorOf<StateError>([&] { runTask(connection->run(QStringLiteral("echo out; echo err >&2; exit 7"))); }),
        QStringLiteral(
            "Remote command failed (7): out\n\nerr")); // stdout (its own line break kept), a line break, stderr
    // A shell killed by a signal reports no exit status.
    EXPECT_EQ(errorOf<StateError>([&] { runTask(connection->run(QStringLiteral("kill -9 $$"))); }),
        QStringLiteral("Remote command failed (null): "));
    // Malformed UTF-8 is replaced, never an error.
    EXPECT_EQ(runTask(connection->run(QStringLiteral("printf 'a\\377b'"))), QStringLiteral("a\uFFFDb"));
}

TEST_F(DeploymentSshTest, InspectOutputIsCapturedWholeAndNeverQuoted)
{
    auto connection = connect(serverFor(*s_sshd));
    const QString config = s_sshd->hostPath(QStringLiteral("/usr/local/etc/xray/config.json"));
    QDir().mkpath(QFileInfo(config).path());
    // A configuration well past the plain output bound comes back whole (base64 on one line).
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"secret\":\"" + QByteArray(300000, 'x') + "\"}");
    file.close();
    const QString block = runTask(connection->run(DeploymentCommands::inspect()));
    const QStringList lines = block.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[0], QStringLiteral("VESK_REMOTE_V1"));
    EXPECT_GT(lines[3].size(), 400000);

    // Over 4 MiB of output is refused; the stand-in digest tool prints 5 million characters.
    const QString digestTool = s_sshd->hostPath(QStringLiteral("/usr/local/sbin/sha256sum"));
    QFile tool(digestTool);
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\nhead -c 5000000 /dev/zero | tr '\\0' f\n");
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(errorOf<StateError>([&] { runTask(connection->run(DeploymentCommands::inspect())); }),
        QStringLiteral("Remote deployment response exceeds the size limit"));
    QFile::remove(digestTool);

    // A failing inspect never puts the configuration into the error text.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"secret\":\"" + QByteArray(2100000, 'x') + "\"}");
    file.close();
    auto again = connect(serverFor(*s_sshd));
    EXPECT_EQ(errorOf<StateError>([&] { runTask(again->run(DeploymentCommands::inspect())); }),
        QStringLiteral("Remote command failed (32): Unable to read remote deployment"));
    QFile::remove(config);
}

TEST_F(DeploymentSshTest, ARunPastItsTimeOutClosesTheConnection)
{
    auto connection = connect(serverFor(*s_sshd));
    try {
        runTask(connection->run(QStringLiteral("sleep 30"), std::nullopt, std::chrono::milliseconds(800)));
        FAIL() << "the run outlived its time-out";
    } catch (const DeploymentTimeoutError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Remote operation timed out"));
        EXPECT_EQ(error.duration(), std::chrono::milliseconds(800));
    }
    EXPECT_THROW(runTask(connection->run(QStringLiteral("true"))), DeploymentSshError);
}

TEST_F(DeploymentSshTest, ErrorTextsFollowTheActiveLanguage)
{
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    auto server = serverFor(*s_sshd);
    server.fingerprint = QStringLiteral("SHA256:changed");
    const QString changed = errorOf<StateError>([&] { connect(server); });
    auto refused = serverFor(*s_sshd);
    refused.password = QStringLiteral("not the password");
    const QString refusedText = errorOf<DeploymentSshError>([&] { connect(refused); });
    server.authMethod = DeploymentAuthMethod::privateKey;
    server.sshPrivateKey = QStringLiteral("garbage");
    const QString unsupported = errorOf<FormatError>([&] { connect(server); });
    // The other languages come from the app's translation tables.
    AppI18n::setActiveLanguage(QStringLiteral("ru"));
    const QString russian = errorOf<FormatError>([&] { connect(server); });
    const QString russianRefused = errorOf<DeploymentSshError>([&] { connect(refused); });
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    EXPECT_EQ(refusedText, QStringLiteral("服务器拒绝了 SSH 密码"));
    EXPECT_EQ(russianRefused, QStringLiteral("Сервер отклонил пароль SSH"));
    EXPECT_EQ(changed, QStringLiteral("SSH 主机密钥已变化"));
    EXPECT_EQ(unsupported, QStringLiteral("SSH 私钥格式不支持"));
    EXPECT_EQ(russian, QStringLiteral("Неподдерживаемый формат закрытого ключа SSH"));
}
