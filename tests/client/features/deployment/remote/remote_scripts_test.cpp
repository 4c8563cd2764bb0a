/*
 * Drives the shell commands built by DeploymentCommands over SSH against a LoopbackSshd, and
 * checks what they print, how they fail and which files they leave. The fixture starts a new
 * server per test and keeps one connection to it. Tests send commands through that connection and
 * then look at the server's files directly from the test process. The fake tools on that server
 * write logs, so a test can also tell which system commands ran and in what order. Most tests
 * install the core first, because the later commands work on what the installer leaves behind.
 */
#include "client/features/deployment/remote/deployment_commands.h"
#include "client/features/deployment/remote/xray_program.h"
#include "client/features/deployment/ssh/deployment_connection.h"
#include "tests/client/features/deployment/support/loopback_sshd.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vesk;
using namespace vesk::deployment;
using vesk::test::LoopbackSshd;
using vesk::test::runTask;

namespace {

const QString kConfig = QStringLiteral("/usr/local/etc/xray/config.json");

// Turns a failure into text that can be compared. A call that succeeds yields the marker text, so
// a missing failure shows up as a readable mismatch. Exceptions other than AppException pass
// through and fail the test by themselves.
QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const AppException &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

// A missing file and an empty one both give empty bytes here, so tests that care about absence ask
// QFile::exists instead.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lowercase hex of 64 characters, the same form in which inspect() reports the configuration and
// applyExpected() takes it, so the values can be compared and passed on as they are.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A fresh test server per test: nothing one test writes is seen by the next.
class RemoteScriptsTest : public ::testing::Test {
protected:
    void SetUp() override { startServer({}); }

    // A failed start leaves this function at the ASSERT, before a connection is tried. Since SetUp
    // calls it, gtest then skips the test body, and no test runs with a null connection.
    void startServer(LoopbackSshd::Options options)
    {
        // The old connection goes before the server it talks to is replaced.
        m_connection.reset();
        m_sshd = std::make_unique<LoopbackSshd>(options);
        QString error;
        ASSERT_TRUE(m_sshd->start(&error)) << error.toStdString();
        m_connection = openConnection();
    }

    // Needs a started server, because port and host fingerprint are read from it. Each call opens
    // a separate session, which the lock test uses to act as a second client.
    std::unique_ptr<DeploymentConnection> openConnection()
    {
        DeploymentServer server;
        server.id = QStringLiteral("t");
        server.name = QStringLiteral("test");
        server.host = QStringLiteral("127.0.0.1");
        server.username = QStringLiteral("root");
        server.password = LoopbackSshd::rootPassword();
        server.sshPort = m_sshd->port();
        server.port = 443;
        server.sni = QStringLiteral("www.example.com");
        server.fingerprint = m_sshd->hostFingerprint();
        return runTask(DeploymentSSH::connect(server));
    }

    // Blocks until the command has finished. A command that fails arrives as an AppException whose
    // text carries the code and the script's message, as in "Remote command failed (13): systemd
    // is not running", which is why the refusal tests wrap this in failureOf().
    QString run(const QString &command, std::optional<QString> input = std::nullopt,
        std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return runTask(m_connection->run(command, std::move(input), timeout));
    }

    // Maps a path as the server's commands see it to the path where this process can open the same
    // file.
    QString host(const QString &serverPath) const { return m_sshd->hostPath(serverPath); }
    // The log grows for the whole life of the server, so a test that wants to know whether
    // something ran again must compare counts from before and after.
    QString systemctlCalls() const
    {
        return QString::fromUtf8(readFile(host(QStringLiteral("/usr/local/share/vesk-fakes/systemd/calls.log"))));
    }
    // While the flag file exists, the fake systemd does not bring xray up. The directory is made
    // first because a file cannot be created in a directory that is not there.
    void setUnitBroken(bool broken)
    {
        const QString flag = host(QStringLiteral("/usr/local/share/vesk-fakes/systemd/xray.broken"));
        QDir().mkpath(QFileInfo(flag).path());
        if (broken) {
            // Opening for writing creates the empty file, and the temporary QFile closes it at the
            // end of the statement.
            QFile(flag).open(QIODevice::WriteOnly);
        } else {
            QFile::remove(flag);
        }
    }
    // The fake installer served by the fake curl, pinned by its real digest.
    XrayInstallerSource pinnedInstaller() const
    {
        // The digest is computed from the fake script at each call, so editing that script needs
        // no change here. Names under .invalid never resolve, so the download can only come from
        // the fake curl.
        return { QStringLiteral("https://installer.example.invalid/XTLS/Xray-install/raw/4f2a/install-release.sh"),
            sha256(readFile(host(QStringLiteral("/usr/local/share/vesk-fakes/install-release.sh")))),
            QStringLiteral("v26.3.27") };
    }
    // Gives two entries while there is no configuration and eight once there is one. Tests that
    // read single entries with value() get an empty string when the block is shorter than
    // expected, not an out-of-range access.
    QStringList inspect() { return run(DeploymentCommands::inspect()).split(QLatin1Char('\n')); }

    std::unique_ptr<LoopbackSshd> m_sshd;
    // Declared after the server and therefore destroyed before it, so the connection closes while
    // its server still runs.
    std::unique_ptr<DeploymentConnection> m_connection;
};

} // namespace

TEST_F(RemoteScriptsTest, QuotingPassesHostileValuesUnchanged)
{
    // Covers the empty argument, both quote characters, command and variable expansion, globbing,
    // line feeds, outer blanks, option-like text and text outside ASCII.
    const QStringList values { QString(), QStringLiteral("it's"), QStringLiteral("''"),
        QStringLiteral("$(touch /tmp/vesk-pwned)"), QStringLiteral("`id`"), QStringLiteral("a\nb\n"),
        QStringLiteral("\"$HOME\""), QStringLiteral("back\\slash"), QStringLiteral("  spaced  "), QStringLiteral("*"),
        QStringLiteral("--help"), QStringLiteral("'; rm -rf /usr/local #"), QStringLiteral("名前 ✓") };
    for (const QString &value : values) {
        // The brackets make lost blanks or line feeds at either end of the value visible: "a\nb\n"
        // must still have its last line feed before the closing bracket. The value stands after
        // the format, so printf takes "--help" as data and not as an option.
        EXPECT_EQ(run(QStringLiteral("printf '[%s]' ") + deploymentShellQuote(value)),
            QLatin1Char('[') + value + QLatin1Char(']'));
    }
    // An expanded $(touch ...) prints nothing, so the loop would already have seen [] for that
    // value; this looks for the side effect itself.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/vesk-pwned")));
}

TEST_F(RemoteScriptsTest, PrecheckAndDependencies)
{
    EXPECT_EQ(run(DeploymentCommands::precheck()), QStringLiteral("Linux x86_64"));
    // The precheck takes this directory as the sign of a running systemd. rmdir works because the
    // directory is empty on the test server.
    run(QStringLiteral("rmdir /run/systemd/system"));
    EXPECT_EQ(failureOf([&] { run(DeploymentCommands::precheck()); }),
        QStringLiteral("Remote command failed (13): systemd is not running"));

    // Runs although the precheck has just failed, so installing packages does not depend on
    // systemd. The log is compared as a whole: the package lists are refreshed first, then one
    // install names all five packages.
    run(DeploymentCommands::dependencies());
    EXPECT_EQ(QString::fromUtf8(readFile(host(QStringLiteral("/usr/local/share/vesk-fakes/packages.log")))),
        QStringLiteral("apt-get update -y\napt-get install -y bash curl ca-certificates unzip openssl\n"));
}

TEST_F(RemoteScriptsTest, InstallerRunsOnlyWithItsPinnedDigest)
{
    auto tampered = pinnedInstaller();
    // Has the length of a real SHA-256 in hex, so the refusal comes from the differing value and
    // not from a malformed digest.
    tampered.sha256 = QString(64, QLatin1Char('c'));
    EXPECT_EQ(failureOf([&] { run(DeploymentCommands::installXray(tampered)); }),
        QStringLiteral("Remote command failed (22): Xray installer digest mismatch; refusing to run it"));
    // The installer would have put the binary here, so its absence shows that the refusal came
    // before the script was run.
    EXPECT_FALSE(QFile::exists(host(QStringLiteral("/usr/local/bin/xray"))));

    // The pinned tag v26.3.27 reaches the installer as its --version argument, and the version is
    // then parsed from the command's own output.
    const QString output = run(DeploymentCommands::installXray(pinnedInstaller()));
    EXPECT_EQ(xray::parseXrayVersion(output), xray::kReverseSharingVersion) << output.toStdString();
    // The whole log is this one line, so the refused attempt above did not reach the installer
    // either.
    EXPECT_EQ(QString::fromUtf8(readFile(host(QStringLiteral("/usr/local/share/vesk-fakes/installer.log")))),
        QStringLiteral("install --version v26.3.27\n"));
    EXPECT_TRUE(QString::fromUtf8(readFile(host(QStringLiteral("/usr/local/share/vesk-fakes/curl.log"))))
                    .contains(QStringLiteral("/XTLS/Xray-install/raw/4f2a/install-release.sh")));

    const auto keys = xray::parseX25519Output(run(DeploymentCommands::generateKeys()));
    // Stops here when the output could not be parsed, because the next lines dereference the
    // result.
    ASSERT_TRUE(keys);
    // An X25519 key has 32 bytes, that is 256 bits. At 6 bits per base64 character this takes 43
    // characters without padding.
    EXPECT_EQ(keys->privateKey.size(), 43);
    EXPECT_EQ(keys->publicKey.size(), 43);
    EXPECT_EQ(xray::parseXrayVersion(run(DeploymentCommands::xrayVersion())), xray::kReverseSharingVersion);
}

// One long sequence in which each apply must name the digest of what the previous step left on the
// server. Taking out or reordering a step breaks the expected digests after it.
TEST_F(RemoteScriptsTest, InspectAndApplyKeepTheProtocol)
{
    run(DeploymentCommands::installXray(pinnedInstaller()));
    // The state word "missing" is also what applyExpected() takes as the expected value for a
    // first write.
    EXPECT_EQ(run(DeploymentCommands::inspect()), QStringLiteral("VESK_REMOTE_V1\nmissing"));

    // The line feed at the end matters: the digest and the base64 text checked below cover the
    // exact bytes, so a transport that trimmed the input would be noticed.
    const QString first = QStringLiteral("{\"inbounds\":[],\"vesk\":{\"v\":1}}\n");
    EXPECT_EQ(run(DeploymentCommands::applyExpected(QStringLiteral("missing")), first), QStringLiteral("active"));
    // The two entries must follow each other directly, enable first and then restart.
    EXPECT_TRUE(systemctlCalls().contains(QStringLiteral("enable xray\nrestart xray\n")));
    struct stat info { };
    ASSERT_EQ(::stat(host(kConfig).toLocal8Bit().constData(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. The file is closed to group and
    // others, so the service can read it because it owns it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 65534u); // the service's user and group (nobody, nogroup)
    EXPECT_EQ(info.st_gid, 65534u);

    // Someone wrote in between: an apply from an older inspect is refused.
    EXPECT_EQ(failureOf([&] { run(DeploymentCommands::applyExpected(QStringLiteral("missing")), first); }),
        QStringLiteral("Remote command failed (33): Server configuration changed; test the connection and retry"));

    QStringList block = inspect();
    // Guards the fixed indexes below. The order is header, unit state, digest, base64 of the
    // configuration, three certificate fields and the end marker.
    ASSERT_EQ(block.size(), 8);
    EXPECT_EQ(block[0], QStringLiteral("VESK_REMOTE_V1"));
    EXPECT_EQ(block[1], QStringLiteral("active"));
    EXPECT_EQ(block[2], sha256(first.toUtf8()));
    EXPECT_EQ(QByteArray::fromBase64(block[3].toLatin1()), first.toUtf8());
    // No certificate has been set up in this test, yet the three lines are still sent empty, so
    // the end marker keeps its place at index 7.
    EXPECT_EQ(block.mid(4, 3), QStringList({ QString(), QString(), QString() }));
    EXPECT_EQ(block[7], QStringLiteral("VESK_REMOTE_END"));

    // A configuration the core rejects changes nothing; the core's words are the detail.
    ::chmod(host(kConfig).toLocal8Bit().constData(), 0644);
    // The digest is the current one, so the change check (33) passes and the refusal comes from
    // the core's own test of the file (23).
    const QString rejected
        = failureOf([&] { run(DeploymentCommands::applyExpected(block[2]), QStringLiteral("{not json")); });
    EXPECT_TRUE(rejected.startsWith(QStringLiteral("Remote command failed (23): Failed to start")))
        << rejected.toStdString();
    EXPECT_EQ(readFile(host(kConfig)), first.toUtf8());
    // A rejected configuration does not count as a replacement, so the single backup is not used
    // up by it.
    EXPECT_FALSE(QFile::exists(host(QStringLiteral("/usr/local/etc/xray/config.json.quorvel-backup"))));

    // The first replaced configuration is kept once, private to root whatever its mode was.
    const QString second = QStringLiteral("{\"inbounds\":[1]}");
    // The file was opened to 0644 above, so the 0600 found on the backup below cannot have been
    // copied from it.
    EXPECT_EQ(run(DeploymentCommands::applyExpected(block[2]), second), QStringLiteral("active"));
    const QString backup = host(QStringLiteral("/usr/local/etc/xray/config.json.quorvel-backup"));
    EXPECT_EQ(readFile(backup), first.toUtf8());
    ASSERT_EQ(::stat(backup.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    const QString third = QStringLiteral("{\"inbounds\":[2]}");
    // The expected digest is now that of the second text. The backup must still hold the first one
    // afterwards, since later writes do not refresh it.
    run(DeploymentCommands::applyExpected(sha256(second.toUtf8())), third);
    EXPECT_EQ(readFile(backup), first.toUtf8());

    // A metadata-only write replaces the file without restarting the core.
    const qsizetype restarts = systemctlCalls().count(QStringLiteral("restart xray"));
    const QString renamed = QStringLiteral("{\"inbounds\":[2],\"vesk\":{\"name\":\"renamed\"}}");
    // Wrapping the apply command changes the answer from "active" to "metadata-updated". The
    // digest check still applies, hence the digest of the third text.
    EXPECT_EQ(run(DeploymentCommands::metadataOnly(DeploymentCommands::applyExpected(sha256(third.toUtf8()))), renamed),
        QStringLiteral("metadata-updated"));
    EXPECT_EQ(readFile(host(kConfig)), renamed.toUtf8());
    EXPECT_EQ(systemctlCalls().count(QStringLiteral("restart xray")), restarts);

    // A core that does not come up gets the previous configuration back.
    setUnitBroken(true);
    // What comes back is the text that was in place just before this apply, not the older backup
    // file, which still holds the first configuration.
    EXPECT_EQ(failureOf([&] {
        run(DeploymentCommands::applyExpected(sha256(renamed.toUtf8())), QStringLiteral("{\"x\":1}"));
    }),
        QStringLiteral("Remote command failed (30): Xray failed to start; previous configuration restored"));
    EXPECT_EQ(readFile(host(kConfig)), renamed.toUtf8());
    // The broken flag is still set, so the unit stays down even with the restored file, and
    // inspect reports that state without failing.
    EXPECT_EQ(inspect().value(1), QStringLiteral("inactive"));
    // No stray temporary files are left behind.
    EXPECT_EQ(QDir(host(QStringLiteral("/usr/local/etc/xray")))
                  .entryList({ QStringLiteral(".vesk-*") }, QDir::Files | QDir::Hidden),
        QStringList());
}

TEST_F(RemoteScriptsTest, FailedFirstApplyLeavesNoConfiguration)
{
    run(DeploymentCommands::installXray(pinnedInstaller()));
    setUnitBroken(true);
    // Before this apply there was no file, so restoring the previous state means removing the new
    // one. The message is the same as for a real rollback.
    EXPECT_EQ(
        failureOf([&] { run(DeploymentCommands::applyExpected(QStringLiteral("missing")), QStringLiteral("{}")); }),
        QStringLiteral("Remote command failed (30): Xray failed to start; previous configuration restored"));
    // Asks for existence, because readFile() could not tell a removed file from an empty one.
    EXPECT_FALSE(QFile::exists(host(kConfig)));
}

TEST_F(RemoteScriptsTest, TheLockHoldsReadersOffWhileAWriterRuns)
{
    run(DeploymentCommands::installXray(pinnedInstaller()));
    // Puts a configuration in place, so that the later inspect has something to read and is held
    // up by the lock alone.
    run(DeploymentCommands::applyExpected(QStringLiteral("missing")), QStringLiteral("{}"));
    // Another client holds the exclusive lock longer than a reader waits.
    auto holder = openConnection();
    // The shell keeps descriptor 9 open, and with it the lock, until the sleep ends. The marker
    // file is touched after flock returns, so it appears once the lock is really held. The 90
    // second limit is longer than the 50 second sleep, so the command does not time out by itself.
    auto holding = holder->run(
        QStringLiteral("exec 9>>/usr/local/etc/xray/.vesk.lock; flock -x 9; touch /usr/local/etc/xray/held; sleep 50"),
        std::nullopt, std::chrono::seconds(90));
    // Without this wait the reader could get in before the writer has the lock.
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(host(QStringLiteral("/usr/local/etc/xray/held"))); }));
    // The reader gives up by itself within run()'s 60 seconds, and its failure has the script's
    // message.
    EXPECT_EQ(failureOf([&] { run(DeploymentCommands::inspect()); }),
        QStringLiteral("Remote command failed (1): Unable to read remote deployment"));
    holder->close();
    // Closing the connection cuts the sleeping command off, and its task ends with an exception.
    // Waiting for it here finishes the coroutine before the fixture is taken down.
    EXPECT_THROW(runTask(std::move(holding)), AppException);
}

TEST_F(RemoteScriptsTest, SelfSignedCertificatesAreKeptPerName)
{
    run(DeploymentCommands::installXray(pinnedInstaller()));
    DeploymentServer server;
    server.host = QStringLiteral("vpn.example.com");
    // No mode is set on this record, and the result is a self-signed pair, as the inspected mode
    // below shows.
    server.tlsName = QStringLiteral("vpn.example.com");
    const QString line = run(DeploymentCommands::certificates(server));
    ASSERT_TRUE(line.startsWith(QStringLiteral("VESK_TLS_SHA256="))) << line.toStdString();
    // The prefix "VESK_TLS_SHA256=" has 16 characters, and what remains is the fingerprint in 64
    // hex digits.
    const QString pin = line.mid(16);
    EXPECT_EQ(pin.size(), 64);

    // The saved pin is checked and the same pair reused.
    server.tlsFingerprint = pin;
    // A newly issued pair would have another fingerprint, so an equal line means the pair was
    // reused.
    EXPECT_EQ(run(DeploymentCommands::certificates(server)), line);
    // Without a configuration inspect answers with two lines and has no certificate fields to
    // read.
    run(DeploymentCommands::applyExpected(QStringLiteral("missing")), QStringLiteral("{}"));
    const QStringList block = inspect();
    EXPECT_EQ(block.value(4), QStringLiteral("selfsigned"));
    EXPECT_EQ(block.value(5), pin);
    EXPECT_EQ(QByteArray::fromBase64(block.value(6).toLatin1()), QByteArray("vpn.example.com"));

    // Another name gets its own pair; an IPv6 name is issued as an IP address.
    DeploymentServer other;
    // The TLS name is left empty here, so the host stands in for it.
    other.host = QStringLiteral("2001:db8::5");
    const QString otherLine = run(DeploymentCommands::certificates(other));
    EXPECT_NE(otherLine, line);
    const QString alternative = QString::fromUtf8(QByteArray::fromBase64(inspect().value(6).toLatin1()));
    // Compared as addresses, because one IPv6 address has several spellings, such as 2001:db8::5
    // and 2001:DB8:0:0:0:0:0:5.
    EXPECT_EQ(QHostAddress(alternative), QHostAddress(QStringLiteral("2001:db8::5"))) << alternative.toStdString();

    // A pinned pair that vanished is never silently replaced.
    const QString id = sha256(QByteArrayLiteral("vpn.example.com"));
    // Each pair lives in a directory named after the SHA-256 of its name. The record still carries
    // the pin, which is what turns the missing pair into an error and not into a new certificate.
    QDir(host(QStringLiteral("/usr/local/etc/xray/vesk-tls/selfsigned-") + id)).removeRecursively();
    // The replace() call takes the line feed after the colon out of the literal, so the text
    // compared is a single line.
    EXPECT_EQ(failureOf([&] { run(DeploymentCommands::certificates(server)); }),
        QStringLiteral("Remote command failed (31): \nSaved self-signed certificate is missing; restore it from the "
                       "server backup to keep existing links valid")
            .replace(QStringLiteral(": \n"), QStringLiteral(": ")));
}

TEST_F(RemoteScriptsTest, UploadedAndExistingPairsAreChecked)
{
    run(DeploymentCommands::installXray(pinnedInstaller()));
    QTemporaryDir dir;
    // Makes a self-signed P-256 pair valid for 30 days, with an unencrypted key and the name in
    // both the subject and the alternative names.
    auto makePair = [&](const QString &name, const QString &cn) {
        EXPECT_TRUE(test::runProgram(QStringLiteral("openssl"),
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"), QStringLiteral("/CN=") + cn,
                QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:") + cn, QStringLiteral("-keyout"),
                dir.filePath(name + QStringLiteral(".key")), QStringLiteral("-out"),
                dir.filePath(name + QStringLiteral(".crt")) }));
    };
    // Both pairs have the same name and differ in their keys, so swapping keys below breaks the
    // match between certificate and key and nothing else.
    makePair(QStringLiteral("a"), QStringLiteral("tls.example.com"));
    makePair(QStringLiteral("b"), QStringLiteral("tls.example.com"));

    DeploymentServer server;
    server.host = QStringLiteral("203.0.113.4");
    server.tlsName = QStringLiteral("tls.example.com");
    server.tlsMode = QStringLiteral("existing");
    server.tlsSource = QStringLiteral("local");
    server.tlsCertPem = QString::fromUtf8(readFile(dir.filePath(QStringLiteral("a.crt"))));
    server.tlsKeyPem = QString::fromUtf8(readFile(dir.filePath(QStringLiteral("a.key"))));
    // The PEM texts travel as the command's input, separate from the command text itself.
    const QString line = run(DeploymentCommands::certificates(server), DeploymentCommands::certificateInput(server));
    // openssl prints a label, "=" and pairs like AB:CD. Taking the part after "=", dropping the
    // colons and lowercasing gives abcd, the form the command reports.
    const QString expected = test::runProgram(QStringLiteral("openssl"),
        { QStringLiteral("x509"), QStringLiteral("-in"), dir.filePath(QStringLiteral("a.crt")),
            QStringLiteral("-noout"), QStringLiteral("-fingerprint"), QStringLiteral("-sha256") })
                                 .value_or(QString())
                                 .section(QLatin1Char('='), 1)
                                 .remove(QLatin1Char(':'))
                                 .trimmed()
                                 .toLower();
    EXPECT_EQ(line, QStringLiteral("VESK_TLS_SHA256=") + expected);
    EXPECT_EQ(readFile(host(QStringLiteral("/usr/local/etc/xray/vesk-tls/mode"))), QByteArray("existing\n"));
    const QFileInfo current(host(QStringLiteral("/usr/local/etc/xray/vesk-tls/current/key.pem")));
    // The service's group owns the key file, while other users can neither read nor write it.
    EXPECT_EQ(current.groupId(), 65534u);
    EXPECT_EQ(current.permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());

    // The key of another certificate is refused; the name must be covered.
    server.tlsKeyPem = QString::fromUtf8(readFile(dir.filePath(QStringLiteral("b.key"))));
    EXPECT_EQ(
        failureOf([&] { run(DeploymentCommands::certificates(server), DeploymentCommands::certificateInput(server)); }),
        QStringLiteral("Remote command failed (31): TLS certificate and key do not match"));
    // The matching key goes back first, so the name is the one thing wrong in the next check.
    server.tlsKeyPem = QString::fromUtf8(readFile(dir.filePath(QStringLiteral("a.key"))));
    server.tlsName = QStringLiteral("other.example.com");
    EXPECT_EQ(
        failureOf([&] { run(DeploymentCommands::certificates(server), DeploymentCommands::certificateInput(server)); }),
        QStringLiteral("Remote command failed (31): Certificate does not cover the TLS hostname"));
    // The name is still not covered at this point, yet the missing upload is what gets reported,
    // so presence is checked before the content.
    EXPECT_EQ(failureOf([&] { run(DeploymentCommands::certificates(server), QStringLiteral("\n")); }),
        QStringLiteral("Remote command failed (31): Missing uploaded TLS certificate"));
}

TEST_F(RemoteScriptsTest, AcmeInstallsCertbotAndTheRenewalTimer)
{
    run(DeploymentCommands::installXray(pinnedInstaller()));
    DeploymentServer server;
    server.host = QStringLiteral("203.0.113.4");
    server.tlsName = QStringLiteral("acme.example.com");
    server.tlsMode = QStringLiteral("acme");
    server.tlsEmail = QStringLiteral("ops@example.com");
    // Allows twice the usual time, since this one command installs certbot, obtains the
    // certificate and sets up the timer.
    const QString line = run(DeploymentCommands::certificates(server), std::nullopt, std::chrono::seconds(120));
    EXPECT_TRUE(line.startsWith(QStringLiteral("VESK_TLS_SHA256=")));
    EXPECT_TRUE(QString::fromUtf8(readFile(host(QStringLiteral("/usr/local/share/vesk-fakes/packages.log"))))
                    .contains(QStringLiteral("apt-get install -y certbot")));
    const QString certbot
        = QString::fromUtf8(readFile(host(QStringLiteral("/usr/local/share/vesk-fakes/certbot.log"))));
    EXPECT_TRUE(certbot.contains(
        QStringLiteral("--email ops@example.com --server https://acme-v02.api.letsencrypt.org/directory")));
    EXPECT_TRUE(certbot.contains(QStringLiteral("--cert-name vesk --domain acme.example.com --keep-until-expiring")));
    const QString timer
        = QString::fromUtf8(readFile(host(QStringLiteral("/etc/systemd/system/vesk-acme-renew.timer"))));
    // Fires twice a day, at 00:00 and 12:00.
    EXPECT_TRUE(timer.contains(QStringLiteral("OnCalendar=*-*-* 00,12:00:00")));
    EXPECT_TRUE(QFileInfo(host(QStringLiteral("/usr/local/etc/vesk-acme/deploy.sh"))).isExecutable());
    EXPECT_TRUE(systemctlCalls().contains(QStringLiteral("enable --now vesk-acme-renew.timer")));

    // The renewal hook deploys a renewed certificate and keeps the core running.
    run(DeploymentCommands::applyExpected(QStringLiteral("missing")), QStringLiteral("{}"));
    // "current" is a symbolic link to the deployed pair, so a changed target shows that a
    // different pair has been switched in.
    const QString before = QFileInfo(host(QStringLiteral("/usr/local/etc/xray/vesk-tls/current"))).symLinkTarget();
    // Takes the timer's place: certbot issues a new certificate, and the hook then deploys it.
    run(QStringLiteral("certbot certonly --config-dir /usr/local/etc/vesk-acme/config --domain acme.example.com"));
    run(QStringLiteral("/usr/local/etc/vesk-acme/deploy.sh"));
    const QString after = QFileInfo(host(QStringLiteral("/usr/local/etc/xray/vesk-tls/current"))).symLinkTarget();
    EXPECT_NE(before, after);
    EXPECT_EQ(readFile(host(QStringLiteral("/usr/local/etc/xray/vesk-tls/current/cert.pem"))),
        readFile(host(QStringLiteral("/usr/local/etc/vesk-acme/config/live/vesk/fullchain.pem"))));

    // A renewed certificate the core does not come up with is switched back.
    setUnitBroken(true);
    // Another certificate is issued first, so that the hook has something new to deploy and then
    // to take back.
    run(QStringLiteral("certbot certonly --config-dir /usr/local/etc/vesk-acme/config --domain acme.example.com"));
    EXPECT_EQ(failureOf([&] { run(QStringLiteral("/usr/local/etc/vesk-acme/deploy.sh")); }),
        QStringLiteral(
            "Remote command failed (32): Certificate renewal deployment failed; previous certificate restored"));
    // The target is the pair from the successful renewal above, not the one from before it.
    EXPECT_EQ(QFileInfo(host(QStringLiteral("/usr/local/etc/xray/vesk-tls/current"))).symLinkTarget(), after);
    setUnitBroken(false);

    // Leaving ACME switches the timer off.
    server.tlsMode = QStringLiteral("selfsigned");
    // With an empty pin a new self-signed pair may be issued. A pin whose pair is not on the
    // server would be refused with code 31.
    server.tlsFingerprint.clear();
    run(DeploymentCommands::certificates(server));
    EXPECT_TRUE(systemctlCalls().contains(QStringLiteral("disable --now vesk-acme-renew.timer")));
}
