#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace vesk::test {

// A real OpenSSH server on a loopback port for the deployment tests, run as root in a private mount
// namespace: its own host key, a root password known to the test (its own shadow file laid over this
// machine's /etc), an authorised key list the test fills, and stand-ins for systemctl, the package
// managers, curl, certbot and the Xray installer ahead of the real ones on the session's PATH. What the
// scripts write under /usr/local and /etc/systemd/system lands in this object's temporary folder (see
// hostPath), and the rest of /etc in its own layer; nothing of the real system is written.
class LoopbackSshd {
public:
    struct Options {
        bool passwordAuthentication = true;
        bool keyboardInteractive = true;
        bool withCertbot = false; // the fake certbot already installed
        int maxAuthTries = 10;
        QString authenticationMethods {}; // sshd's AuthenticationMethods; empty: any one method
        // The PAM "auth" lines of the server's login (one module a line, as in /etc/pam.d).
        QString pamAuth = QStringLiteral("auth required pam_unix.so");
    };

    explicit LoopbackSshd(Options options);
    LoopbackSshd()
        : LoopbackSshd(Options {})
    { }
    ~LoopbackSshd();

    // Starts sshd and waits until it greets; false with `error` set when it does not.
    bool start(QString *error);
    quint16 port() const { return m_port; }
    static QString rootPassword() { return QStringLiteral("vesk-loopback-test"); }
    // "SHA256:..." of the host key, as OpenSSH prints it.
    QString hostFingerprint() const;
    // Appends a public key line to the authorised keys.
    void authorize(const QString &publicKeyLine);
    // The host-side path of a path under /usr/local or /etc/systemd/system as the server sees it.
    QString hostPath(const QString &serverPath) const;
    // Everything sshd logged so far (LogLevel VERBOSE: each method tried, failed or accepted).
    QString log() const;
    const QString &root() const { return m_root; }

private:
    bool launch(QString *error);

    Options m_options;
    QTemporaryDir m_dir;
    QString m_root;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

// Runs a program to its end (tests only); returns its standard output, or none when it failed.
std::optional<QString> runProgram(const QString &program, const QStringList &arguments, const QByteArray &input = {});

} // namespace vesk::test
