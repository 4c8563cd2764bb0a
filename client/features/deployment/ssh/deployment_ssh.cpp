/*
 * Connects to a server with libssh, checks its host key, logs in and runs commands, with the
 * blocking calls on worker threads and coroutines awaiting them. connect() gets the keys from
 * identitiesFor(), copies the login data into a ConnectRequest and turns the ConnectOutcome of
 * connectBlocking() into a connection or an exception. run() does the same with runBlocking() and
 * a RunOutcome, so worker code reports through values and the coroutines choose the exception. The
 * Session is shared between the connection object and a run in flight: its mutex guards the libssh
 * handle, and its two atomic flags carry stop requests between threads.
 */
#include "client/features/deployment/ssh/deployment_connection.h"

#include "client/core/async/with_timeout.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/remote/deployment_commands.h"
#include "client/platform/background_call.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace vesk::deployment {

namespace {

// These bounds count QString characters, not bytes. Text past a Max is cut to its last Keep
// characters, so after a cut to 8192 another 8192 must arrive before the next one.
constexpr qsizetype kStderrMax = 16384;
constexpr qsizetype kStderrKeep = 8192;
constexpr qsizetype kStdoutMax = 32768;
constexpr qsizetype kStdoutKeep = 16384;
// Captured output is not trimmed; passing this bound ends the run with overflow.
constexpr qsizetype kCaptureMax = 4194304;

// Waits at most `ms` until the session's socket has data, or room when libssh has bytes to send.
void waitForSocket(socket_t fd, bool wantWrite, int ms)
{
#ifdef _WIN32
    // The poll result is not looked at: data, a time-out and an error all lead the caller back to
    // its libssh call, which finds out the state itself.
    WSAPOLLFD wait {};
    wait.fd = fd;
    wait.events = short(POLLRDNORM | (wantWrite ? POLLWRNORM : 0));
    ::WSAPoll(&wait, 1, ms);
#else
    pollfd wait {};
    wait.fd = fd;
    wait.events = short(POLLIN | (wantWrite ? POLLOUT : 0));
    ::poll(&wait, 1, ms);
#endif
}

// libssh gives an empty text when it has no error, which selects the fallback. The text belongs to
// the session, so it is copied into the QString here, before the session can be freed.
QString sshErrorText(ssh_session session, const char *fallback)
{
    const char *text = session ? ssh_get_error(session) : nullptr;
    return text && *text ? QString::fromUtf8(text) : QString::fromUtf8(fallback);
}

// ---- private keys ----

std::optional<bool> openSshKeyEncrypted(const QByteArray &blob)
{
    // The explicit length keeps the terminating NUL, which is part of the 15-byte magic;
    // construction from a plain C string would drop it.
    static const QByteArray kMagic("openssh-key-v1", 15); // with its NUL
    // Requires 19 bytes, the magic and a four-byte length, so that p[0] to p[3] can be read.
    if (!blob.startsWith(kMagic) || blob.size() < kMagic.size() + 4) {
        return std::nullopt;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(blob.constData()) + kMagic.size();
    // The length is big-endian: bytes 0, 0, 0, 4 give 4. Widening each byte first keeps the shift
    // by 24 out of a signed int.
    const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    // The length comes from the pasted key, so it is bounded before use. A length of 4 needs a
    // blob of at least 15 + 4 + 4 = 23 bytes.
    if (length == 0 || length > 64 || kMagic.size() + 4 + qsizetype(length) > blob.size()) {
        return std::nullopt;
    }
    const QByteArray cipher = blob.mid(kMagic.size() + 4, length);
    // In this key format the cipher name "none" marks a key stored without a passphrase; another
    // name means it is encrypted.
    return cipher != "none";
}

// Whether the key is encrypted, or none for a kind we do not take.
std::optional<bool> keyEncrypted(const QString &key)
{
    // Trimming removes the carriage returns of CRLF text and any indentation, which the anchored
    // pattern and the exact END match would not accept. Only this copy changes; libssh later gets
    // the caller's text.
    QStringList lines = key.split(QLatin1Char('\n'));
    for (auto &line : lines) {
        line = line.trimmed();
    }
    static const QRegularExpression kBegin(QStringLiteral("^-----BEGIN ([A-Z0-9 ]+)-----$"));
    // The BEGIN line must be the very first one, so callers have to pass a key without leading
    // blank lines.
    const auto match = kBegin.match(lines.value(0));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QString label = match.captured(1);
    const qsizetype end = lines.indexOf(QStringLiteral("-----END ") + label + QStringLiteral("-----"));
    if (end < 1) {
        return std::nullopt;
    }
    const QStringList body = lines.mid(1, end - 1);
    if (label == QLatin1String("OPENSSH PRIVATE KEY")) {
        // Without the abort flag Qt skips characters that are not base64, and a damaged body would
        // decode to something else. Lines are joined with nothing between them because a newline
        // would also count as an error.
        auto decoded
            = QByteArray::fromBase64Encoding(body.join(QString()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            return std::nullopt;
        }
        return openSshKeyEncrypted(*decoded);
    }
    if (label == QLatin1String("RSA PRIVATE KEY") || label == QLatin1String("EC PRIVATE KEY")) {
        // The older PEM kinds announce encryption with a DEK-Info header inside the body, so no
        // decoding is needed.
        return std::any_of(
            body.begin(), body.end(), [](const QString &line) { return line.startsWith(QLatin1String("DEK-Info:")); });
    }
    return std::nullopt;
}

// ---- worker side ----

struct ConnectRequest {
    std::string host;
    int port = 22;
    std::string user;
    // Its presence chooses the login path: set means password or keyboard-interactive, absent
    // means the keys.
    std::optional<std::string> password;
    std::vector<DeploymentKeyPair> keys;
    QString storedFingerprint;
    // Bounds ssh_connect, whose option is set here in whole seconds; loginTimeout is the separate
    // budget of the login that follows.
    long timeoutSeconds = 25;
    std::chrono::milliseconds loginTimeout = std::chrono::seconds(25);
};

// Why a login that reached the server did not succeed.
struct LoginFailure {
    enum class Kind { passwordRefused, keysOnly, keyRefused, furtherStep, serverEnded, timedOut, failed } kind;
    QString detail; // serverEnded: the server's reason, if it gave one; failed: the client's text, if any
};

// Starts as failed, so an early return needs to set only the error. The fingerprint is filled once
// the host key has been read, loginFailure goes with loginFailed, and session is set for ok alone.
struct ConnectOutcome {
    enum class Kind { ok, hostKeyUnknown, hostKeyChanged, loginFailed, failed } kind = Kind::failed;
    QString fingerprint;
    QString error;
    std::optional<LoginFailure> loginFailure;
    std::shared_ptr<DeploymentSSH::Session> session;
};

// Kind ok means the command's output was read to its end, not that the command succeeded.
// exitStatus tells that, and stays empty when the server sent no status.
struct RunOutcome {
    enum class Kind { ok, overflow, aborted, failed } kind = Kind::failed;
    std::optional<int> exitStatus;
    QString out;
    QString err;
    QString error;
};

// Output decoded as it arrives, held within its bounds.
struct Sink {
    Sink(qsizetype maxSize, qsizetype keepSize)
        : max(maxSize)
        , keep(keepSize)
    { }
    // Keeps state between chunks: a character whose bytes C3 and A9 arrive in two reads is still
    // decoded as one. This is why stdout and stderr need a Sink each.
    QStringDecoder decoder { QStringDecoder::Utf8 }; // malformed bytes become U+FFFD
    QString text;
    qsizetype max;
    qsizetype keep; // 0: never cut

    void append(const char *data, int size)
    {
        text += decoder.decode(QByteArrayView(data, size));
        // Keeps the tail, so the end of long output survives. With 32768 and 16384, a text of
        // 32769 characters shrinks to its last 16384.
        if (keep > 0 && text.size() > max) {
            text = text.right(keep);
        }
    }
};

} // namespace

struct DeploymentSSH::Session {
    // Held by a worker for its whole run, and needed for any use of ssh once the session is
    // shared.
    std::mutex mutex; // one blocking call at a time on the client
    ssh_session ssh = nullptr;
    // Tells the worker to stop and take the session down, while closed makes run() refuse new
    // commands. Both are atomic because they are set without the mutex while a run may hold it.
    std::atomic<bool> abort { false };
    std::atomic<bool> closed { false };

    // The caller holds the mutex; the destructor needs no lock because no other owner is left.
    // Resetting ssh to null makes a second call do nothing and lets runBlocking() see that the
    // session is gone.
    void shutdownLocked()
    {
        if (ssh) {
            ssh_disconnect(ssh);
            ssh_free(ssh);
            ssh = nullptr;
        }
    }
    // Also cleans up after a failed connect: connectBlocking() just returns, and dropping its
    // shared_ptr disconnects and frees the session.
    ~Session() { shutdownLocked(); }
};

namespace {

// ---- login ----

// Repeats one non-blocking libssh call until it answers, the server goes away or the deadline passes.
// N.B. libssh 0.10's blocking login calls do not end on a disconnect, and a later call overwrites the
// server's reason; here every answer is looked at as it comes.
class LoginDriver {
public:
    // Lies outside libssh's SSH_AUTH_* values, so await() can return either kind through one int.
    static constexpr int kTimedOut = -100;

    // The deadline is fixed here, so the await() calls of one login share it: with a limit of 25
    // s, a first step that takes 10 s leaves 15 s for the rest.
    LoginDriver(ssh_session ssh, std::chrono::milliseconds limit)
        : m_ssh(ssh)
        , m_deadline(std::chrono::steady_clock::now() + limit)
    { }

    // The callable has to repeat the same libssh request with the same arguments, since
    // SSH_AUTH_AGAIN means the earlier request is still pending and must be continued.
    template<typename Call> int await(Call call)
    {
        for (;;) {
            const int rc = call();
            noteServerReason();
            if (rc != SSH_AUTH_AGAIN) {
                return rc;
            }
            if (closed()) {
                // failureOf() checks closed() again for this value and reports it as serverEnded
                // rather than as a general failure.
                return SSH_AUTH_ERROR;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= m_deadline) {
                return kTimedOut;
            }
            // The cast truncates, so the wait below adds 1 ms: with 0.4 ms left it waits 1 ms
            // instead of spinning on zero. With 5000 ms left it waits 200, so the closed state and
            // the deadline are looked at again soon.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - now);
            const socket_t fd = ssh_get_fd(m_ssh);
            if (fd == SSH_INVALID_SOCKET) {
                return SSH_AUTH_ERROR;
            }
            waitForSocket(fd, (ssh_get_poll_flags(m_ssh) & SSH_WRITE_PENDING) != 0,
                          int(std::min<qint64>(left.count() + 1, 200)));
        }
    }

    bool closed() const
    {
        return !ssh_is_connected(m_ssh) || (ssh_get_status(m_ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
    }
    // The server's own words when it ended the session, as its disconnect message gave them.
    const QString &serverReason() const { return m_serverReason; }
    // libssh's text of the answer just given, unless it is about the client's own state.
    QString errorNow() const
    {
        const QString text = sshErrorText(m_ssh, "");
        return text.startsWith(QLatin1String("Invalid state")) ? QString() : text;
    }

private:
    void noteServerReason()
    {
        static const QLatin1String kPrefix("Received SSH_MSG_DISCONNECT: ");
        const QString text = sshErrorText(m_ssh, "");
        if (!text.startsWith(kPrefix)) {
            return;
        }
        // The rest starts with a numeric code and a colon. Taking everything from the second field
        // on turns "2:Too many authentication failures" into "Too many authentication failures"
        // and keeps later colons.
        QString reason = text.mid(kPrefix.size()).section(QLatin1Char(':'), 1);
        // Outside text: one bounded line.
        for (QChar &c : reason) {
            if (c.category() == QChar::Other_Control) {
                c = QLatin1Char(' ');
            }
        }
        // Runs after the control characters became spaces, so simplified() folds them too, and the
        // 200-character cut applies to the final text.
        reason = reason.simplified().left(200);
        if (reason != QLatin1String("no error")) {
            m_serverReason = reason;
        }
    }

    ssh_session m_ssh;
    std::chrono::steady_clock::time_point m_deadline;
    QString m_serverReason;
};

// The login's end when it is not a success, from what the server answered.
LoginFailure failureOf(const LoginDriver &driver, int rc, LoginFailure::Kind denied)
{
    // A definite answer wins over the state of the connection: a server that denies the password
    // and then hangs up is still reported as a refusal. What a denial means depends on the method,
    // so the caller passes it in.
    switch (rc) {
    case LoginDriver::kTimedOut:
        return { LoginFailure::Kind::timedOut, {} };
    case SSH_AUTH_DENIED:
        return { denied, {} };
    case SSH_AUTH_PARTIAL:
        return { LoginFailure::Kind::furtherStep, {} };
    default:
        break;
    }
    // A recorded reason is enough by itself, even if the session does not yet count as closed.
    if (driver.closed() || !driver.serverReason().isEmpty()) {
        return { LoginFailure::Kind::serverEnded, driver.serverReason() };
    }
    return { LoginFailure::Kind::failed, driver.errorNow() };
}

// Keyboard-interactive for a password login: the password answers one prompt that does not echo, once;
// any other request (several prompts, an echoing one, a second round) is a step a password cannot
// answer and ends the login without sending anything.
std::optional<LoginFailure> loginInteractive(LoginDriver &driver, ssh_session ssh, const std::string &password)
{
    bool answered = false;
    // The first call starts the method; each later round sends the answers set so far and fetches
    // the next request. A null user name means the one set in the session options.
    int rc = driver.await([&] { return ssh_userauth_kbdint(ssh, nullptr, nullptr); });
    while (rc == SSH_AUTH_INFO) {
        const int prompts = ssh_userauth_kbdint_getnprompts(ssh);
        if (prompts > 0) {
            // Starts as echoing, so a prompt whose echo flag was not filled in does not get the
            // password.
            char echo = 1;
            // A server that asks for the password and then for a one-time code is caught in the
            // second round, because answered is already true. A request with no prompts skips this
            // block and is simply acknowledged by the next call.
            if (prompts != 1 || answered || !ssh_userauth_kbdint_getprompt(ssh, 0, &echo) || echo) {
                return LoginFailure { LoginFailure::Kind::furtherStep, {} };
            }
            if (ssh_userauth_kbdint_setanswer(ssh, 0, password.c_str()) < 0) {
                return LoginFailure { LoginFailure::Kind::failed, driver.errorNow() };
            }
            answered = true;
        }
        rc = driver.await([&] { return ssh_userauth_kbdint(ssh, nullptr, nullptr); });
    }
    if (rc == SSH_AUTH_SUCCESS) {
        return std::nullopt;
    }
    // A denial before the password was sent says nothing about the password, so it counts as a
    // general failure.
    return failureOf(driver, rc, answered ? LoginFailure::Kind::passwordRefused : LoginFailure::Kind::failed);
}

// Follows the methods the server offers after "none": the keys when there are any, else "password"
// when offered, else keyboard-interactive. The password goes to the server at most once.
std::optional<LoginFailure> login(ssh_session ssh, const ConnectRequest &request)
{
    // One driver for the whole login, so that trying several keys does not extend the deadline.
    LoginDriver driver(ssh, request.loginTimeout);
    // Needed before ssh_userauth_list(), which knows the offered methods only from the reply to a
    // request. A server that asks for no authentication lets the user in right here.
    int rc = driver.await([&] { return ssh_userauth_none(ssh, nullptr); });
    if (rc == SSH_AUTH_SUCCESS) {
        return std::nullopt;
    }
    if (rc != SSH_AUTH_DENIED && rc != SSH_AUTH_PARTIAL) {
        return failureOf(driver, rc, LoginFailure::Kind::failed);
    }
    const int methods = ssh_userauth_list(ssh, nullptr);
    if (!request.password) {
        if (!(methods & SSH_AUTH_METHOD_PUBLICKEY)) {
            // Public-key login is not offered at all, so no key is tried.
            return LoginFailure { LoginFailure::Kind::keyRefused, {} };
        }
        for (const auto &pair : request.keys) {
            rc = driver.await([&] { return ssh_userauth_publickey(ssh, nullptr, pair.key.get()); });
            if (rc == SSH_AUTH_SUCCESS) {
                return std::nullopt;
            }
            // Only a plain denial moves on to the next key. A partial success means the key was
            // accepted but more is required, and errors or a time-out would hit the remaining keys
            // as well.
            if (rc != SSH_AUTH_DENIED) {
                return failureOf(driver, rc, LoginFailure::Kind::keyRefused);
            }
        }
        // Reached when every key was denied, and also when the list is empty.
        return LoginFailure { LoginFailure::Kind::keyRefused, {} };
    }
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        rc = driver.await([&] { return ssh_userauth_password(ssh, nullptr, request.password->c_str()); });
        if (rc == SSH_AUTH_SUCCESS) {
            return std::nullopt;
        }
        // Returns even after a denial, without trying keyboard-interactive; this keeps the
        // password from being sent a second time.
        return failureOf(driver, rc, LoginFailure::Kind::passwordRefused);
    }
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
        return loginInteractive(driver, ssh, *request.password);
    }
    return LoginFailure { LoginFailure::Kind::keysOnly, {} };
}

ConnectOutcome connectBlocking(const ConnectRequest &request)
{
    ConnectOutcome outcome;
    auto session = std::make_shared<DeploymentSSH::Session>();
    session->ssh = ssh_new();
    ssh_session ssh = session->ssh;
    if (!ssh) {
        outcome.error = QStringLiteral("Cannot create an SSH session");
        return outcome;
    }
    // libssh takes these options by pointer, so each needs a variable of the exact type it reads:
    // bool, int and long.
    bool no = false;
    int port = request.port;
    long timeout = request.timeoutSeconds;
    ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &no); // the user's ~/.ssh/config has no say here
    ssh_options_set(ssh, SSH_OPTIONS_HOST, request.host.c_str());
    ssh_options_set(ssh, SSH_OPTIONS_PORT, &port);
    ssh_options_set(ssh, SSH_OPTIONS_USER, request.user.c_str());
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &timeout);
    // Keeps the known-hosts files of the user and the system out of it; the comparison with the
    // stored fingerprint below is what decides.
    ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(ssh) != SSH_OK) {
        outcome.error = sshErrorText(ssh, "SSH connection failed");
        return outcome;
    }

    // N.B. the key exchange is done and nothing has been offered yet: the host key decides first.
    ssh_key serverKey = nullptr;
    unsigned char *hash = nullptr;
    size_t hashLength = 0;
    if (ssh_get_server_publickey(ssh, &serverKey) != SSH_OK
        || ssh_get_publickey_hash(serverKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) != 0) {
        // Also runs when the first call failed and the key is still null, which ssh_key_free()
        // accepts.
        ssh_key_free(serverKey);
        outcome.error = sshErrorText(ssh, "Cannot read the SSH host key");
        return outcome;
    }
    // A SHA-256 hash of 32 bytes is 44 base64 characters with one "=", so the result is "SHA256:"
    // plus 43 characters. The stored value is compared as text and must have exactly this form.
    outcome.fingerprint = QStringLiteral("SHA256:")
        + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(hash), qsizetype(hashLength))
                                  .toBase64(QByteArray::OmitTrailingEquals));
    ssh_clean_pubkey_hash(&hash);
    ssh_key_free(serverKey);
    // Nothing is stored here: the fingerprint goes back to the caller, and this session is
    // dropped.
    if (request.storedFingerprint.isEmpty()) {
        outcome.kind = ConnectOutcome::Kind::hostKeyUnknown;
        return outcome;
    }
    if (request.storedFingerprint != outcome.fingerprint) {
        outcome.kind = ConnectOutcome::Kind::hostKeyChanged;
        return outcome;
    }

    // LoginDriver depends on this: in blocking mode the calls would not return SSH_AUTH_AGAIN, and
    // its deadline could not take effect.
    ssh_set_blocking(ssh, 0);
    outcome.loginFailure = login(ssh, request);
    if (outcome.loginFailure) {
        outcome.kind = ConnectOutcome::Kind::loginFailed;
        return outcome;
    }
    // Commands run on the blocking calls, each bounded by its own poll slices.
    ssh_set_blocking(ssh, 1);
    outcome.kind = ConnectOutcome::Kind::ok;
    // Handed over on success alone; the other returns leave the session to be freed with the local
    // pointer.
    outcome.session = std::move(session);
    return outcome;
}

RunOutcome runBlocking(const std::shared_ptr<DeploymentSSH::Session> &session, const QByteArray &command,
    const std::optional<QByteArray> &input, bool capture)
{
    RunOutcome outcome;
    std::lock_guard lock(session->mutex);
    ssh_session ssh = session->ssh;
    // Checked under the lock, because close() or a time-out may have come between the start of the
    // worker and this point.
    if (!ssh || session->abort) {
        session->shutdownLocked();
        outcome.kind = RunOutcome::Kind::aborted;
        return outcome;
    }
    ssh_channel channel = ssh_channel_new(ssh);
    // The way out once the channel exists. It frees the channel before the session may go, since
    // the channel belongs to the session. It returns a copy of outcome, so the other fields must
    // be set before the call.
    auto finish = [&](RunOutcome::Kind kind) {
        if (channel) {
            ssh_channel_close(channel);
            ssh_channel_free(channel);
            channel = nullptr;
        }
        outcome.kind = kind;
        // Looks at abort for every kind: close() leaves the shutdown to this run when it cannot
        // get the mutex, even if the command has just finished normally.
        if (kind == RunOutcome::Kind::aborted || session->abort) {
            // A run that ran out of time takes the whole client with it.
            session->shutdownLocked();
        }
        return outcome;
    };
    if (!channel || ssh_channel_open_session(channel) != SSH_OK
        || ssh_channel_request_exec(channel, command.constData()) != SSH_OK) {
        outcome.error = sshErrorText(ssh, "Cannot start the remote command");
        return finish(RunOutcome::Kind::failed);
    }
    if (input) {
        qsizetype written = 0;
        while (written < input->size()) {
            // Writes at most 32768 bytes at a time so that abort is seen between chunks. If each
            // write takes its whole chunk, 70000 bytes go out as 32768, 32768 and 4464.
            const int n = ssh_channel_write(
                channel, input->constData() + written, uint32_t(std::min<qsizetype>(input->size() - written, 32768)));
            if (n == SSH_ERROR) {
                outcome.error = sshErrorText(ssh, "Cannot write to the remote command");
                return finish(RunOutcome::Kind::failed);
            }
            written += n;
            if (session->abort) {
                return finish(RunOutcome::Kind::aborted);
            }
        }
    }
    // Sent with or without input: a remote command that reads its standard input to the end would
    // otherwise keep waiting.
    ssh_channel_send_eof(channel);

    // With capture, keep is 0 and the sink does not trim; the overflow check in the loop sets the
    // bound instead.
    Sink out(capture ? kCaptureMax : kStdoutMax, capture ? 0 : kStdoutKeep);
    Sink err(kStderrMax, kStderrKeep);
    char buffer[16384];
    // Index 0 is stdout and 1 is stderr. Both are drained in turn, because unread data of one
    // stream can use up the channel's window and stall the command.
    bool ended[2] = { false, false };
    while (!(ended[0] && ended[1])) {
        if (session->abort) {
            return finish(RunOutcome::Kind::aborted);
        }
        bool progressed = false;
        for (int stream = 0; stream < 2; ++stream) {
            if (ended[stream]) {
                continue;
            }
            const int n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, stream);
            if (n == SSH_ERROR) {
                outcome.error = sshErrorText(ssh, "The remote command's output broke off");
                return finish(RunOutcome::Kind::failed);
            }
            if (n > 0) {
                progressed = true;
                (stream == 0 ? out : err).append(buffer, n);
                // Checked after each chunk, so the text passes the bound by no more than one
                // buffer before the run ends.
                if (capture && stream == 0 && out.text.size() > kCaptureMax) {
                    return finish(RunOutcome::Kind::overflow);
                }
            } else if (n == SSH_EOF || ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) {
                // A read of zero bytes alone means that nothing has arrived yet; the stream ends
                // only with an EOF or a closed channel.
                ended[stream] = true;
            }
        }
        if (!progressed && !(ended[0] && ended[1])) {
            // Wakes on data; the short slice keeps a time-out's abort prompt.
            if (ssh_channel_poll_timeout(channel, 100, 0) == SSH_ERROR) {
                outcome.error = sshErrorText(ssh, "The remote command's output broke off");
                return finish(RunOutcome::Kind::failed);
            }
        }
    }
    // A negative value means no status was received; exitStatus then stays empty, and run() treats
    // that as a failure.
    const int status = ssh_channel_get_exit_status(channel);
    if (status >= 0) {
        outcome.exitStatus = status;
    }
    outcome.out = std::move(out.text);
    outcome.err = std::move(err.text);
    return finish(RunOutcome::Kind::ok);
}

} // namespace

// ---- key parsing ----

DeploymentKeyParse parseDeploymentPrivateKey(const QString &trimmedKey, const QString &passphrase)
{
    DeploymentKeyParse result;
    const auto encrypted = keyEncrypted(trimmedKey);
    if (!encrypted) {
        result.problem = DeploymentKeyProblem::unsupported;
        return result;
    }
    // Decided from the key's own header, so a missing passphrase can be told apart from a wrong
    // one, which comes out as invalid below.
    if (*encrypted && passphrase.isEmpty()) {
        result.problem = DeploymentKeyProblem::needsPassphrase;
        return result;
    }
    const QByteArray text = trimmedKey.toUtf8();
    const QByteArray secret = passphrase.toUtf8();
    ssh_key key = nullptr;
    // With no passphrase libssh gets a null pointer instead of an empty string, and with no
    // callback it has nothing to ask through.
    if (ssh_pki_import_privkey_base64(
            text.constData(), passphrase.isEmpty() ? nullptr : secret.constData(), nullptr, nullptr, &key)
            != SSH_OK
        || !key) {
        result.problem = DeploymentKeyProblem::invalid;
        return result;
    }
    // The deleter frees the key with its last owner. Copies of the pair, such as those in a copied
    // ConnectRequest, share this one key.
    result.keys.push_back(DeploymentKeyPair { std::shared_ptr<ssh_key_struct>(key, ssh_key_free) });
    return result;
}

// ---- DeploymentSSH ----

namespace {

// Runs in connect() after the worker has finished, so the worker carries a kind instead of a
// translated text. Only serverEnded and failed append the detail.
QString loginFailureText(const LoginFailure &failure)
{
    switch (failure.kind) {
    case LoginFailure::Kind::passwordRefused:
        return AppI18n::pickCurrent("The server refused the SSH password", "服务器拒绝了 SSH 密码");
    case LoginFailure::Kind::keysOnly:
        return AppI18n::pickCurrent("The server allows only key login; choose Private key in the server settings",
            "服务器仅允许密钥登录，请在服务器设置中选择私钥登录");
    case LoginFailure::Kind::keyRefused:
        return AppI18n::pickCurrent("The server refused the SSH key", "服务器拒绝了 SSH 私钥");
    case LoginFailure::Kind::furtherStep:
        return AppI18n::pickCurrent("The server asks for a further login step that Vesk does not support",
            "服务器要求 Vesk 不支持的额外登录步骤");
    case LoginFailure::Kind::serverEnded: {
        const QString ended = AppI18n::pickCurrent("The server ended the SSH login", "服务器结束了 SSH 登录");
        return failure.detail.isEmpty() ? ended : ended + QStringLiteral(": ") + failure.detail;
    }
    case LoginFailure::Kind::timedOut:
        return AppI18n::pickCurrent("The SSH login timed out", "SSH 登录超时");
    case LoginFailure::Kind::failed:
        break;
    }
    const QString failed = AppI18n::pickCurrent("SSH login failed", "SSH 登录失败");
    return failure.detail.isEmpty() ? failed : failed + QStringLiteral(": ") + failure.detail;
}

} // namespace

DeploymentSSH::DeploymentSSH(std::shared_ptr<Session> session, QString fingerprint)
    : m_session(std::move(session))
    , m_fingerprint(std::move(fingerprint))
{ }

DeploymentSSH::~DeploymentSSH()
{
    // Destroying the connection during a run sets abort; the worker still owns the Session and
    // ends it there.
    close();
}

QCoro::Task<std::optional<std::vector<DeploymentKeyPair>>> DeploymentSSH::identitiesFor(DeploymentServer server)
{
    validateDeploymentServer(server);
    // An empty result, unlike an empty list, tells connect() to use the password.
    if (server.authMethod == DeploymentAuthMethod::password) {
        co_return std::nullopt;
    }
    // The parser expects the BEGIN line first, so blank lines around a pasted key have to go.
    const QString key = server.sshPrivateKey.trimmed();
    const QString passphrase = server.sshKeyPassphrase;
    // Decryption can be slow; the loop never waits for it.
    // (Named, then moved: a temporary converted into a coroutine's by-value parameter is destroyed twice by GCC 12.)
    std::function<DeploymentKeyParse()> parse
        = [key, passphrase] { return parseDeploymentPrivateKey(key, passphrase); };
    const DeploymentKeyParse parsed = co_await runOnOwnThread<DeploymentKeyParse>(std::move(parse));
    if (parsed.problem) {
        switch (*parsed.problem) {
        case DeploymentKeyProblem::unsupported:
            throw FormatError(AppI18n::pickCurrent("Unsupported SSH private key format", "SSH 私钥格式不支持"));
        case DeploymentKeyProblem::needsPassphrase:
            throw FormatError(
                AppI18n::pickCurrent("This SSH key requires a passphrase", "该 SSH 私钥已加密，请填写私钥密码"));
        // Leaves the switch for the shared throw below.
        case DeploymentKeyProblem::invalid:
            break;
        }
        throw FormatError(AppI18n::pickCurrent("Invalid SSH private key, unsupported format, or incorrect passphrase",
            "SSH 私钥无效、格式不支持或私钥密码不正确"));
    }
    co_return parsed.keys;
}

QCoro::Task<std::unique_ptr<DeploymentConnection>> DeploymentSSH::connect(
    DeploymentServer server, DeploymentConnectOptions options)
{
    // Comes first, so an invalid record or an unusable key fails before any network traffic.
    auto identities = co_await identitiesFor(server);
    ConnectRequest request;
    request.host = toUtf8(options.connectionHost.value_or(server.host));
    request.port = int(options.connectionPort.value_or(server.sshPort));
    request.user = toUtf8(server.username);
    if (identities) {
        request.keys = std::move(*identities);
    } else {
        request.password = toUtf8(server.password);
    }
    request.storedFingerprint = server.fingerprint;
    // Rounds down to whole seconds but not below 1: 25000 ms gives 25, 1500 gives 1 and 400 gives
    // 1. The login gets the full value again, so the two phases together may take about twice
    // connectTimeout.
    request.timeoutSeconds = std::max<long>(1, long(options.connectTimeout.count() / 1000));
    request.loginTimeout = options.connectTimeout;

    // Captures a copy of the request, so the worker does not depend on this coroutine's frame.
    std::function<ConnectOutcome()> work = [request] { return connectBlocking(request); };
    const ConnectOutcome outcome = co_await runOnOwnThread<ConnectOutcome>(std::move(work));
    switch (outcome.kind) {
    case ConnectOutcome::Kind::ok:
        break;
    case ConnectOutcome::Kind::hostKeyUnknown:
        // The fingerprint is in the message for display and also passed separately, so the caller
        // can store it without parsing text.
        throw DeploymentHostKeyUnconfirmed(AppI18n::pickCurrent("Confirm the server's SSH host key before connecting: ",
                                               "连接前请确认服务器的 SSH 主机密钥：")
                + outcome.fingerprint,
            outcome.fingerprint);
    case ConnectOutcome::Kind::hostKeyChanged:
        throw DeploymentHostKeyChanged(AppI18n::pickCurrent("SSH host key changed", "SSH 主机密钥已变化"),
            server.fingerprint, outcome.fingerprint);
    case ConnectOutcome::Kind::loginFailed:
        throw DeploymentSshError(loginFailureText(*outcome.loginFailure));
    case ConnectOutcome::Kind::failed:
        throw DeploymentSshError(outcome.error);
    }
    // The constructor is private, which rules out std::make_unique.
    co_return std::unique_ptr<DeploymentConnection>(new DeploymentSSH(outcome.session, outcome.fingerprint));
}

QCoro::Task<QString> DeploymentSSH::run(
    QString command, std::optional<QString> input, std::chrono::milliseconds timeout)
{
    // Held by value: the run may outlive this object.
    const std::shared_ptr<Session> session = m_session;
    if (session->closed) {
        throw DeploymentSshError(QStringLiteral("SSH connection is closed"));
    }
    // The inspect command is recognised by its exact text. It gets the larger output bound, and
    // its output is kept out of error messages.
    const bool capture = command == DeploymentCommands::inspect();
    const QByteArray commandBytes = command.toUtf8();
    std::optional<QByteArray> inputBytes;
    if (input) {
        inputBytes = input->toUtf8();
    }
    RunOutcome outcome;
    try {
        std::function<RunOutcome()> work = [session, commandBytes, inputBytes, capture] {
            return runBlocking(session, commandBytes, inputBytes, capture);
        };
        QCoro::Task<RunOutcome> task = runOnOwnThread<RunOutcome>(std::move(work));
        outcome = co_await withTimeout(std::move(task), timeout);
    } catch (const TimeoutError &) {
        // The time-out ends only the waiting; the worker may still be reading. abort makes it stop
        // and free the session, and closed makes the next run() fail at once.
        session->abort = true;
        session->closed = true;
        throw DeploymentTimeoutError(AppI18n::pickCurrent("Remote operation timed out", "远程操作超时"), timeout);
    }
    switch (outcome.kind) {
    // closed stays unset here: only the channel was ended, so the connection can carry further
    // runs.
    case RunOutcome::Kind::overflow:
        throw StateError(QStringLiteral("Remote deployment response exceeds the size limit"));
    case RunOutcome::Kind::aborted:
        session->closed = true;
        throw DeploymentSshError(QStringLiteral("SSH connection is closed"));
    case RunOutcome::Kind::failed:
        session->closed = true;
        throw DeploymentSshError(outcome.error);
    case RunOutcome::Kind::ok:
        break;
    }
    // An empty optional also differs from 0, so a missing status takes this path and is shown as
    // "null".
    if (outcome.exitStatus != 0) {
        const QString status = outcome.exitStatus ? QString::number(*outcome.exitStatus) : QStringLiteral("null");
        // The server configuration never goes into an error text.
        const QString detail = capture ? QStringLiteral("Unable to read remote deployment")
                                       : (outcome.out + QLatin1Char('\n') + outcome.err).trimmed();
        // Both values go into one arg() call, so a "%1" inside the remote output is not replaced.
        // Status 127 with "sh: x: not found" on stderr reads "Remote command failed (127): sh: x:
        // not found".
        throw StateError(QStringLiteral("Remote command failed (%1): %2").arg(status, detail));
    }
    co_return outcome.out.trimmed();
}

void DeploymentSSH::close()
{
    const std::shared_ptr<Session> session = m_session;
    // The exchange lets one caller through. After a time-out or a failed run closed is already
    // true, and the session is left to the worker or to the last owner.
    if (!session || session->closed.exchange(true)) {
        return;
    }
    // Set before the lock is tried, so a run that holds the mutex finds it at its next check.
    session->abort = true;
    // A run in flight sees the abort within its poll slice and takes the client down itself.
    std::unique_lock lock(session->mutex, std::try_to_lock);
    // Without the lock a run is still using the handle, and freeing it here would pull it away
    // from under that run.
    if (lock.owns_lock()) {
        session->shutdownLocked();
    }
}

} // namespace vesk::deployment
