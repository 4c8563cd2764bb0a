#pragma once

#include "client/core/errors/app_exception.h"
#include "client/features/deployment/models/deployment_records.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

struct ssh_key_struct;

// The channel for remote commands on a user's server. Event-loop thread: every blocking SSH call runs
// on a worker thread and completes back on the caller's loop. One connection carries runs one after
// another; the caller issues them one at a time.
namespace vesk::deployment {

inline constexpr std::chrono::milliseconds kDefaultRunTimeout = std::chrono::seconds(45);

class DeploymentConnection {
public:
    virtual ~DeploymentConnection() = default;

    // Runs `command` (the exec request, unchanged) with `input` written to its standard input (absent:
    // closed at once). Returns the standard output decoded as UTF-8 and trimmed. Fails with TimeoutError
    // "Remote operation timed out" (and the whole connection closes), StateError "Remote command failed
    // (<status>): <detail>" for a non-zero or missing exit status, StateError "Remote deployment response
    // exceeds the size limit" when the inspect output passes 4 MiB, DeploymentSshError for a dead link.
    virtual QCoro::Task<QString> run(QString command, std::optional<QString> input = std::nullopt,
        std::chrono::milliseconds timeout = kDefaultRunTimeout)
        = 0;
    // Idempotent; never blocks on the network.
    virtual void close() = 0;
    // "SHA256:" + unpadded base64 of the SHA-256 of the server's host-key blob.
    virtual QString fingerprint() const = 0;
};

// The SSH client's own failure (socket, key exchange, a broken session) with its text unchanged, or a
// login that did not succeed, with a text of ours naming the cause (password refused, keys only, a further
// step, ended by the server with its reason, timed out).
class DeploymentSshError : public AppException {
public:
    using AppException::AppException;
};

// A run that ran out of time; the connection is closed with it.
class DeploymentTimeoutError : public TimeoutError {
public:
    DeploymentTimeoutError(QString message, std::chrono::milliseconds duration)
        : TimeoutError(std::move(message))
        , m_duration(duration)
    { }
    std::chrono::milliseconds duration() const { return m_duration; }

private:
    std::chrono::milliseconds m_duration;
};

// First contact: the record has no pinned host key. Nothing was offered to the server; the caller asks
// the user to confirm `fingerprint()` and connects again with it stored in the record.
class DeploymentHostKeyUnconfirmed : public StateError {
public:
    DeploymentHostKeyUnconfirmed(QString message, QString fingerprint)
        : StateError(std::move(message))
        , m_fingerprint(std::move(fingerprint))
    { }
    const QString &fingerprint() const { return m_fingerprint; }

private:
    QString m_fingerprint;
};

// The server presented another host key than the one pinned in the record. Nothing was offered to the
// server; the caller may show both fingerprints and, when the user trusts the new key (a reinstalled
// server), store `presented()` in the record and connect again.
class DeploymentHostKeyChanged : public StateError {
public:
    DeploymentHostKeyChanged(QString message, QString pinned, QString presented)
        : StateError(std::move(message))
        , m_pinned(std::move(pinned))
        , m_presented(std::move(presented))
    { }
    const QString &pinned() const { return m_pinned; }
    const QString &presented() const { return m_presented; }

private:
    QString m_pinned;
    QString m_presented;
};

// One parsed private key, ready for public-key login. Opaque; any thread.
struct DeploymentKeyPair {
    std::shared_ptr<ssh_key_struct> key;
};

// Blocking (run it on a worker): decides the key kind, then decodes it. Accepts "OPENSSH PRIVATE KEY",
// "RSA PRIVATE KEY" and "EC PRIVATE KEY"; anything else (PKCS#8 included) is refused before the SSH
// library sees it. Throws FormatError with the texts of the active language resolved by the caller.
enum class DeploymentKeyProblem { unsupported, needsPassphrase, invalid };
struct DeploymentKeyParse {
    std::vector<DeploymentKeyPair> keys;
    std::optional<DeploymentKeyProblem> problem;
};
DeploymentKeyParse parseDeploymentPrivateKey(const QString &trimmedKey, const QString &passphrase);

struct DeploymentConnectOptions {
    std::optional<QString> connectionHost; // replaces the record's host
    std::optional<qint64> connectionPort; // replaces the record's SSH port
    // The TCP connect and key exchange, and then the login, each end within it.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(25);
};

class DeploymentSSH : public DeploymentConnection {
public:
    // Validates the record, parses its key on a worker, connects, checks the host key against the
    // record's pinned fingerprint before any credential is sent (empty: DeploymentHostKeyUnconfirmed;
    // different: DeploymentHostKeyChanged "SSH host key changed"), then logs in by the methods the server
    // offers: the keys, else the password once, by "password" or else by keyboard-interactive (one
    // non-echoing prompt only). The login has its own deadline (`connectTimeout`) and ends as soon as
    // the server answers or hangs up; a failed login is a DeploymentSshError naming its cause.
    static QCoro::Task<std::unique_ptr<DeploymentConnection>> connect(
        DeploymentServer server, DeploymentConnectOptions options = {});
    // None for password login; FormatError for a key that cannot be used.
    static QCoro::Task<std::optional<std::vector<DeploymentKeyPair>>> identitiesFor(DeploymentServer server);

    ~DeploymentSSH() override;
    QCoro::Task<QString> run(QString command, std::optional<QString> input = std::nullopt,
        std::chrono::milliseconds timeout = kDefaultRunTimeout) override;
    void close() override;
    QString fingerprint() const override { return m_fingerprint; }

    struct Session;

private:
    DeploymentSSH(std::shared_ptr<Session> session, QString fingerprint);

    std::shared_ptr<Session> m_session;
    QString m_fingerprint;
};

} // namespace vesk::deployment
