#include "tests/client/features/deployment/support/loopback_sshd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace vesk::test {

namespace {

bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        return false;
    }
    file.close();
    return file.setPermissions(permissions);
}

constexpr auto kPrivate = QFile::ReadOwner | QFile::WriteOwner;
constexpr auto kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
    | QFile::ReadOther | QFile::ExeOther;

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

std::optional<QString> runProgram(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        return std::nullopt;
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

LoopbackSshd::LoopbackSshd(Options options)
    : m_options(options)
    , m_root(m_dir.path())
{ }

LoopbackSshd::~LoopbackSshd()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
}

bool LoopbackSshd::start(QString *error)
{
    auto fail = [error](const QString &text) {
        *error = text;
        return false;
    };
    if (!m_dir.isValid()) {
        return fail(QStringLiteral("no temporary folder"));
    }
    QDir root(m_root);
    for (const char *dir : { "etc", "etc-work", "pam.d", "home", "usr-local/bin", "usr-local/sbin", "usr-local/etc",
             "usr-local/share/vesk-fakes", "systemd-system" }) {
        root.mkpath(QString::fromLatin1(dir));
    }
    // The home folder is the test's, so the login shell reads no start-up files of this machine.
    writeFile(m_root + QStringLiteral("/home/.bashrc"), {}, kPrivate);
    if (!runProgram(QStringLiteral("ssh-keygen"),
            { QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
                QStringLiteral("-f"), m_root + QStringLiteral("/host_key") })) {
        return fail(QStringLiteral("ssh-keygen failed"));
    }
    const QString hash = runProgram(QStringLiteral("openssl"),
        { QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-salt"), QStringLiteral("vesktest"),
            rootPassword() })
                             .value_or(QString())
                             .trimmed();
    if (hash.isEmpty()) {
        return fail(QStringLiteral("openssl passwd failed"));
    }
    // The server's own /etc/shadow lies in the upper layer of the /etc it sees (see launch).
    writeFile(m_root + QStringLiteral("/etc/shadow"),
        (QStringLiteral("root:") + hash + QStringLiteral(":19000:0:99999:7:::\n")).toUtf8(), kPrivate);
    writeFile(m_root + QStringLiteral("/pam.d/sshd"),
        m_options.pamAuth.toUtf8()
            + "\naccount required pam_unix.so\nsession required pam_permit.so\npassword required pam_deny.so\n",
        kPrivate | QFile::ReadOther | QFile::ReadGroup);
    if (!QFile::exists(m_root + QStringLiteral("/authorized_keys"))) {
        writeFile(m_root + QStringLiteral("/authorized_keys"), {}, kPrivate);
    }

    const QString fakes = QStringLiteral(VESK_DEPLOYMENT_FAKES_DIR);
    const QString sbin = m_root + QStringLiteral("/usr-local/sbin/");
    const QString share = m_root + QStringLiteral("/usr-local/share/vesk-fakes/");
    bool copied = QFile::copy(fakes + QStringLiteral("/systemctl"), sbin + QStringLiteral("systemctl"))
        && QFile::copy(fakes + QStringLiteral("/curl"), sbin + QStringLiteral("curl"))
        && QFile::copy(fakes + QStringLiteral("/install-release.sh"), share + QStringLiteral("install-release.sh"))
        && QFile::copy(fakes + QStringLiteral("/certbot"), share + QStringLiteral("certbot"))
        && QFile::copy(QStringLiteral(VESK_FAKE_XRAY_PATH), share + QStringLiteral("xray-bin"));
    for (const char *manager : { "apt-get", "dnf", "yum" }) {
        copied = copied && QFile::copy(fakes + QStringLiteral("/package-manager"), sbin + QLatin1String(manager));
    }
    if (m_options.withCertbot) {
        copied = copied && QFile::copy(fakes + QStringLiteral("/certbot"), sbin + QStringLiteral("certbot"));
    }
    if (!copied) {
        return fail(QStringLiteral("cannot copy the fakes"));
    }

    // The port is picked free and then handed to sshd; a test running beside us may take it in
    // between, so a start that loses the port is tried again on another.
    QString lastError;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (launch(&lastError)) {
            return true;
        }
    }
    return fail(lastError);
}

bool LoopbackSshd::launch(QString *error)
{
    auto fail = [error](const QString &text) {
        *error = text;
        return false;
    };
    m_port = freeLoopbackPort();
    const QString config
        = QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2/host_key\nPidFile none\nUsePAM yes\n"
                         "PermitRootLogin yes\nPasswordAuthentication %3\nKbdInteractiveAuthentication %4\n"
                         "PubkeyAuthentication yes\nAuthorizedKeysFile %2/authorized_keys\nStrictModes no\n"
                         "LogLevel VERBOSE\nMaxStartups 64\nMaxSessions 64\nMaxAuthTries %5\nUseDNS no\n")
              .arg(m_port)
              .arg(m_root, m_options.passwordAuthentication ? QStringLiteral("yes") : QStringLiteral("no"),
                  m_options.keyboardInteractive ? QStringLiteral("yes") : QStringLiteral("no"))
              .arg(m_options.maxAuthTries)
        + (m_options.authenticationMethods.isEmpty()
                ? QString()
                : QStringLiteral("AuthenticationMethods %1\n").arg(m_options.authenticationMethods));
    writeFile(m_root + QStringLiteral("/sshd_config"), config.toUtf8(), kPrivate);

    // The server's /etc is this machine's with the test's own files laid over it. Not a bind mount on the file
    // /etc/shadow: a program of this machine that replaces its /etc/shadow (useradd, passwd, a package that adds
    // a system user) detaches every mount on that file in all namespaces, and sshd would then check the test's
    // password against this machine's root password and refuse it.
    const QString setup = QStringLiteral("set -e\n"
                                         "mount -t overlay overlay /etc"
                                         " -o \"lowerdir=/etc,upperdir=$0/etc,workdir=$0/etc-work\"\n"
                                         "mount --bind \"$0/pam.d\" /etc/pam.d\n"
                                         "mount --bind \"$0/home\" /root\n"
                                         "mount --bind \"$0/usr-local\" /usr/local\n"
                                         "mount --bind \"$0/systemd-system\" /etc/systemd/system\n"
                                         "mount -t tmpfs -o mode=755 tmpfs /run\n"
                                         "mkdir -p /run/sshd /run/systemd/system\n"
                                         "exec /usr/sbin/sshd -D -f \"$0/sshd_config\" -E \"$0/sshd.log\"\n");
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // sshd goes with the test process, however that ends; in a PID namespace of its own, every session
    // and command it started (a script still sleeping under a lock, say) goes with it.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process->start(QStringLiteral("unshare"),
        { QStringLiteral("--mount"), QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--kill-child"),
            QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
            setup, m_root });
    if (!m_process->waitForStarted(10000)) {
        return fail(QStringLiteral("unshare did not start"));
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        if (m_process->state() == QProcess::NotRunning) {
            m_process.reset();
            return fail(QStringLiteral("sshd ended: ") + log());
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (socket.waitForConnected(500) && socket.waitForReadyRead(2000) && socket.readAll().startsWith("SSH-2.0")) {
            return true;
        }
        QThread::msleep(100);
    }
    m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
    return fail(QStringLiteral("sshd did not answer: ") + log());
}

QString LoopbackSshd::hostFingerprint() const
{
    const QString line = runProgram(QStringLiteral("ssh-keygen"),
        { QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"), QStringLiteral("-f"),
            m_root + QStringLiteral("/host_key.pub") })
                             .value_or(QString());
    return line.section(QLatin1Char(' '), 1, 1);
}

void LoopbackSshd::authorize(const QString &publicKeyLine)
{
    QFile file(m_root + QStringLiteral("/authorized_keys"));
    if (file.open(QIODevice::Append)) {
        file.write(publicKeyLine.trimmed().toUtf8() + '\n');
    }
}

QString LoopbackSshd::hostPath(const QString &serverPath) const
{
    if (serverPath.startsWith(QLatin1String("/usr/local/"))) {
        return m_root + QStringLiteral("/usr-local/") + serverPath.mid(11);
    }
    if (serverPath.startsWith(QLatin1String("/etc/systemd/system/"))) {
        return m_root + QStringLiteral("/systemd-system/") + serverPath.mid(20);
    }
    return {};
}

QString LoopbackSshd::log() const
{
    QFile file(m_root + QStringLiteral("/sshd.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace vesk::test
