/*
 * Runs the tunnel core as child processes and ties each one to an object that ends it. Starting a
 * tunnel opens a loopback health server, builds a configuration around its port, spawns the core
 * and hands both to a tunnel object. Probing that tunnel sends a request through the core and
 * expects the health server's random token back. The control path spawns a core as a plain forward
 * to the server's SSH port, waits until it accepts connections and returns an SSH connection that
 * takes the forward down with it. On failure the process is discarded before the error is passed
 * on.
 */
#include "client/features/sharing/services/sharing_runtime.h"

#include "client/core/async/next_signal.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/platform/child_process.h"
#include "client/platform/child_stop.h"
#include "client/platform/runner_call.h"
#include "client/platform/runner_link.h"
#include "engine/channel_names.h"

#include <QFileInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroIODevice>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>

#include <chrono>

namespace vesk::network_sharing {

using deployment::DeploymentConnection;
using deployment::DeploymentNetworkShare;
using deployment::DeploymentServer;
using namespace std::chrono_literals;

namespace {

// The arguments are taken by value so that the coroutine owns them while suspended; the shared
// pointer keeps the messenger alive until the reply arrives.
QCoro::Task<ChannelValue> callSharingChannel(
    std::shared_ptr<BinaryMessenger> messenger, std::string method, ChannelValue argument)
{
    std::string channel = channels::kNetworkSharing;
    auto calling = callRunner(*messenger, std::move(channel), std::move(method), std::move(argument));
    co_return co_await std::move(calling);
}

// Answers the token to a GET of "/<uuid>" and 404 to everything else; the Host header is not examined.
// Connections are its children, so closing the server drops them.
class HealthServer : public QTcpServer {
public:
    HealthServer(QString path, QByteArray token)
        : m_path(std::move(path))
        , m_token(std::move(token))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
            }
        });
    }

    // Stops listening and cuts open connections at once, dropping any reply still being sent. A
    // socket may get deleteLater twice, here and from its disconnected signal, which Qt allows.
    void shut()
    {
        close();
        for (QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) {
            socket->abort();
            socket->deleteLater();
        }
    }

private:
    static constexpr qsizetype kHeadLimit = 8192;

    // A request head may arrive in pieces, so the part read so far is kept in the socket's "head"
    // property until the blank line comes. Past 8192 bytes the connection is aborted without a
    // reply, which bounds what one client can make the server hold.
    void answer(QTcpSocket *socket)
    {
        QByteArray head = socket->property("head").toByteArray() + socket->readAll();
        if (head.size() > kHeadLimit) {
            socket->abort();
            return;
        }
        if (!head.contains("\r\n\r\n")) {
            socket->setProperty("head", head);
            return;
        }
        socket->disconnect(this);
        const QList<QByteArray> first = head.left(head.indexOf("\r\n")).split(' ');
        // The request line must split into exactly three parts: "GET /abc HTTP/1.1" is found when
        // the path is "/abc", while another method or an extra space gives 404.
        const bool found = first.size() == 3 && first[0] == "GET" && QString::fromUtf8(first[1]) == m_path;
        QByteArray reply = found ? QByteArrayLiteral("HTTP/1.1 200 OK\r\ncache-control: no-store\r\n")
                                 : QByteArrayLiteral("HTTP/1.1 404 Not Found\r\n");
        const QByteArray body = found ? m_token : QByteArray();
        reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        socket->write(reply);
        // Closes only after the pending reply has been written; abort() would discard it.
        socket->disconnectFromHost();
    }

    QString m_path;
    QByteArray m_token;
};

// Owns the core process and the health server of one tunnel. It must be held by a shared_ptr,
// because probe() and stop() take a reference to themselves to stay alive while suspended. Once
// running turns false it never turns true again.
class LocalSharingTunnel final : public SharingTunnel, public std::enable_shared_from_this<LocalSharingTunnel> {
public:
    LocalSharingTunnel(QProcess *process, std::unique_ptr<HealthServer> health, DeploymentNetworkShare share,
        QByteArray token, quint16 probePort)
        : m_process(process)
        , m_health(std::move(health))
        , m_share(std::move(share))
        , m_token(std::move(token))
        , m_probePort(probePort)
    {
        // The flag is cleared before the signal, so a handler already sees the tunnel as not
        // running. stop() clears it beforehand, so an end that was asked for emits no ended().
        connect(m_process, &QProcess::finished, this, [this] {
            const bool wasRunning = m_running;
            m_running = false;
            if (wasRunning) {
                Q_EMIT ended();
            }
        });
        // A process that finished before the connection above was made sends no further signal, so
        // its state is checked once here. ended() is not emitted in that case.
        if (m_process->state() == QProcess::NotRunning) {
            m_running = false;
        }
    }

    ~LocalSharingTunnel() override
    {
        // Disconnecting first keeps the kill from being reported as ended().
        if (m_process) {
            m_process->disconnect(this);
            discardProcess(m_process);
        }
        if (m_health) {
            m_health->shut();
        }
    }

    bool running() const override { return m_running; }

    // An exception during the request counts as a failed probe. The running flag is read again
    // afterwards, because the tunnel may have ended while the request was under way.
    QCoro::Task<bool> probe() override
    {
        const auto self = shared_from_this();
        if (!m_running) {
            co_return false;
        }
        bool ok = false;
        try {
            ok = co_await request();
        } catch (...) {
            ok = false;
        }
        co_return ok &&m_running;
    }

    QCoro::Task<> stop() override
    {
        const auto self = shared_from_this();
        // Cleared before the process is asked to end, so that its finished signal is not taken for
        // an unexpected end.
        m_running = false;
        QPointer<QProcess> process = m_process;
        if (process) {
            requestChildEnd(*process);
        }
        if (m_health) {
            m_health->shut();
        }
        co_await awaitChildEnd(process, 3s, 2s);
    }

private:
    // Counted in UTF-16 units after decoding. The checks on raw bytes allow four times as much,
    // 512.
    static constexpr qsizetype kBodyLimit = 128;

    // One GET through the probe inbound: 3 s to connect within 4 s to open, 5 s for the response head,
    // 4 s for the body. Redirects are never followed; no proxy is used.
    QCoro::Task<bool> request()
    {
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        auto connecting = qCoro(socket).connectToHost(
            QHostAddress(QHostAddress::LocalHost), m_probePort, QIODevice::ReadWrite, std::chrono::milliseconds(3000));
        if (!co_await std::move(connecting)) {
            co_return false;
        }
        // The path must equal the one start() gave the health server, which answers 404 to
        // anything else.
        const QByteArray request = "GET /" + m_share.uuid.toUtf8()
            + " HTTP/1.1\r\nhost: " + m_share.healthDomain().toUtf8() + "\r\nconnection: close\r\n\r\n";
        socket.write(request);

        QByteArray data;
        // Reads until enough() holds. The deadline is a fixed point in time, so data trickling in
        // can't extend it. When time is up or the peer has closed, the bytes still buffered are
        // taken and enough() decides. More than 16384 bytes in total, head included, fails the
        // read.
        const auto read = [&](std::chrono::steady_clock::time_point deadline,
                              const std::function<bool()> &enough) -> QCoro::Task<bool> {
            while (!enough()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left <= 0ms || socket.state() != QAbstractSocket::ConnectedState) {
                    data += socket.readAll();
                    co_return enough();
                }
                auto waiting = qCoro(socket).waitForReadyRead(left);
                const bool ready = co_await std::move(waiting);
                data += socket.readAll();
                if (!ready && !enough()) {
                    co_return false;
                }
                if (data.size() > 16384) {
                    co_return false;
                }
            }
            co_return true;
        };
        // Kept in a named variable because read() holds a reference to it and goes on using it
        // after suspending.
        std::function<bool()> headDone = [&] { return data.contains("\r\n\r\n"); };
        auto heading = read(std::chrono::steady_clock::now() + 5s, headDone);
        if (!co_await std::move(heading)) {
            co_return false;
        }
        const qsizetype headEnd = data.indexOf("\r\n\r\n");
        const QByteArray head = data.left(headEnd);
        const QList<QByteArray> status = head.left(head.indexOf("\r\n")).split(' ');
        // "HTTP/1.1 200 OK" gives "200" as the second part. Any other status fails the probe,
        // redirects included.
        if (status.size() < 2 || status[1] != "200") {
            co_return false;
        }
        std::optional<qsizetype> length;
        for (const QByteArray &line : head.split('\n')) {
            // Splitting at the line feed leaves a carriage return at the end of each line, which
            // trimming removes. The 15 skipped below is the length of "content-length:".
            const QByteArray trimmed = line.trimmed();
            if (trimmed.toLower().startsWith("content-length:")) {
                bool ok = false;
                length = trimmed.mid(15).trimmed().toLongLong(&ok);
                if (!ok) {
                    co_return false;
                }
            }
        }
        const qsizetype bodyStart = headEnd + 4;
        // A body of more than 128 characters is refused; UTF-8 needs at most four bytes for one.
        if (length && *length > kBodyLimit * 4) {
            co_return false;
        }
        // Done when the announced length has arrived, or when more than 512 bytes have, since such
        // a body is refused anyway.
        std::function<bool()> bodyDone = [&] {
            return (length && data.size() - bodyStart >= *length) || data.size() - bodyStart > kBodyLimit * 4;
        };
        auto bodying = read(std::chrono::steady_clock::now() + 4s, bodyDone);
        const bool complete = co_await std::move(bodying);
        // Without a Content-Length the body ends when the peer closes or time runs out, and read()
        // reports both as false. So false is a failure only when a length was announced.
        if (length && !complete) {
            co_return false;
        }
        QByteArray body = data.mid(bodyStart);
        if (length) {
            body.truncate(*length);
        }
        if (QString::fromUtf8(body).size() > kBodyLimit) {
            co_return false;
        }
        // The token is random for each start, so a match shows that the answer came from this
        // tunnel's own health server, not from an earlier tunnel or another server that replies
        // 200.
        co_return body == m_token;
    }

    QPointer<QProcess> m_process;
    std::unique_ptr<HealthServer> m_health;
    DeploymentNetworkShare m_share;
    QByteArray m_token;
    quint16 m_probePort;
    bool m_running = true;
};

// The SSH connection of a deployment operation through the control forward; closing it ends the forward.
class SharingControlConnection final : public DeploymentConnection {
public:
    SharingControlConnection(std::unique_ptr<DeploymentConnection> inner, QProcess *forward)
        : m_inner(std::move(inner))
        , m_forward(forward)
    { }
    ~SharingControlConnection() override { close(); }

    QCoro::Task<QString> run(QString command, std::optional<QString> input, std::chrono::milliseconds timeout) override
    {
        auto running = m_inner->run(std::move(command), std::move(input), timeout);
        co_return co_await std::move(running);
    }

    // Takes effect once, so the destructor does nothing after an explicit close. SSH is closed
    // first, while the forward that carries it still runs.
    void close() override
    {
        if (m_closed) {
            return;
        }
        m_closed = true;
        m_inner->close();
        discardProcess(m_forward.data());
        m_forward = nullptr;
    }

    QString fingerprint() const override { return m_inner->fingerprint(); }

private:
    std::unique_ptr<DeploymentConnection> m_inner;
    QPointer<QProcess> m_forward;
    bool m_closed = false;
};

} // namespace

// Ends the process without making the caller wait: the object deletes itself once the process has
// finished. One that is not running would send no such signal, so it is queued for deletion
// directly. Null is accepted. The caller must not use the pointer afterwards.
void discardProcess(QProcess *process)
{
    if (!process) {
        return;
    }
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}

// Listening on port 0 lets the system pick a free port. It is released again before returning, so
// it is known to be free only at that moment and should be used at once.
quint16 availableLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        throw AppException(QStringLiteral("Cannot reserve a loopback port: ") + probe.errorString());
    }
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The order is start, register with the runner, then send the configuration. The core has nothing
// to run until its input arrives, so no tunnel opens before the runner watches the process; if
// registering fails, the process is discarded without having received it. On success the caller
// owns the returned process and has to discard it.
QCoro::Task<QProcess *> spawnSharingCore(QString executable, std::shared_ptr<BinaryMessenger> messenger, Json config)
{
    auto *process = new QProcess;
    process->setProgram(executable);
    // The core takes its configuration from standard input, so the account ids in it appear
    // neither on the command line nor in a file.
    process->setArguments({ QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("stdin:") });
    // The tunnel must reach the server directly, never through the app's own proxy.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy" }) {
        environment.insert(QString::fromLatin1(name), QString());
    }
    process->setProcessEnvironment(environment);
    // Nothing reads the core's output; sending it to the null device keeps QProcess from buffering
    // it for as long as the tunnel runs.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    endWithThisProcess(*process);
    // Becomes null if the process object is deleted during a suspension, so it is checked after
    // each wait before the raw pointer is used again.
    QPointer<QProcess> guard(process);
    std::exception_ptr failure;
    try {
        process->start(QIODevice::WriteOnly);
        auto waiter = qCoro(process);
        const bool started = co_await waiter.waitForStarted(10s);
        if (!guard) {
            throw AppException(QStringLiteral("The sharing core went away while starting"));
        }
        if (!started || process->processId() <= 0) {
            throw AppException(process->errorString());
        }
        auto watching = callSharingChannel(messenger, "watchProcess", ChannelValue(std::int64_t(process->processId())));
        co_await std::move(watching);
        if (!guard) {
            throw AppException(QStringLiteral("The sharing core went away while starting"));
        }
        process->write(QByteArray::fromStdString(config.dump()));
        // Closing the channel marks the end of the input, which tells the core that the
        // configuration is complete.
        process->closeWriteChannel();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        discardProcess(guard.data());
        std::rethrow_exception(failure);
    }
    co_return process;
}

SharingRuntime::SharingRuntime(QString executable, std::shared_ptr<BinaryMessenger> messenger)
    : m_executable(std::move(executable))
    , m_messenger(std::move(messenger))
{ }

QCoro::Task<> SharingRuntime::enable(bool on)
{
    // Only switching on needs the program, so sharing can still be switched off when the file is
    // gone.
    if (on && !QFileInfo(m_executable).isFile()) {
        throw StateError(AppI18n::pickCurrent("The sharing component is missing. Install the complete Windows package.",
            "缺少网络共享组件，请安装完整 Windows 安装包"));
    }
    auto calling = callSharingChannel(m_messenger, "setEnabled", ChannelValue(on));
    co_await std::move(calling);
}

// A missing or wrongly typed signature becomes empty, and such a flag becomes false. Only the name
// is required, because the outbounds are bound to it. A reply that is not a map counts as having
// no name.
QCoro::Task<SharingNetwork> SharingRuntime::network()
{
    auto calling = callSharingChannel(m_messenger, "physicalNetwork", ChannelValue());
    const ChannelValue reply = co_await std::move(calling);
    const ChannelMap *map = reply.getIf<ChannelMap>();
    const auto text = [map](const char *key) -> std::optional<QString> {
        const ChannelValue *value = map ? map->find(key) : nullptr;
        if (!value || !value->isString()) {
            return std::nullopt;
        }
        return QString::fromStdString(value->toString());
    };
    const auto flag = [map](const char *key) {
        const ChannelValue *value = map ? map->find(key) : nullptr;
        return value && value->isBool() && value->toBool();
    };
    const std::optional<QString> name = text("name");
    if (!name) {
        throw StateError(
            AppI18n::pickCurrent("No Ethernet or Wi-Fi connection is available", "没有可用的以太网或 Wi-Fi 出口"));
    }
    co_return SharingNetwork { *name, text("signature").value_or(QString()), flag("ipv4"), flag("ipv6") };
}

QCoro::Task<std::shared_ptr<SharingTunnel>> SharingRuntime::start(
    DeploymentServer server, DeploymentNetworkShare share, SharingNetwork network, QStringList lan)
{
    const QByteArray token = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
    auto health = std::make_unique<HealthServer>(QLatin1Char('/') + share.uuid, token);
    // The server must be listening before the configuration is built, because the system picks its
    // port here and the health outbound needs that number.
    if (!health->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        throw AppException(QStringLiteral("Cannot start the tunnel's health server: ") + health->errorString());
    }
    const quint16 healthPort = health->serverPort();
    QProcess *process = nullptr;
    std::exception_ptr failure;
    try {
        const quint16 probePort = availableLoopbackPort();
        Json config = buildSharingClientConfig(server, share, network, lan, healthPort, probePort);
        auto spawning = spawnSharingCore(m_executable, m_messenger, std::move(config));
        process = co_await std::move(spawning);
        // The tunnel takes over the health server, leaving the local pointer null, which is why
        // the cleanup below tests it.
        auto tunnel = std::make_shared<LocalSharingTunnel>(process, std::move(health), share, token, probePort);
        co_return std::static_pointer_cast<SharingTunnel>(tunnel);
    } catch (...) {
        failure = std::current_exception();
    }
    // Still null when choosing the port, building the configuration or spawning failed;
    // spawnSharingCore has then already discarded its own process.
    discardProcess(process);
    if (health) {
        health->shut();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<std::unique_ptr<DeploymentConnection>> SharingRuntime::control(DeploymentServer server)
{
    auto finding = network();
    const SharingNetwork physical = co_await std::move(finding);
    const quint16 port = availableLoopbackPort();
    auto spawning = spawnSharingCore(m_executable, m_messenger, buildSharingControlConfig(server, physical, port));
    QPointer<QProcess> forward = co_await std::move(spawning);
    // Shared with the handler, which belongs to the process and can run after this coroutine has
    // returned, when a plain local would be gone.
    auto alive = std::make_shared<bool>(true);
    QObject::connect(forward.data(), &QProcess::finished, forward.data(), [alive] { *alive = false; });
    std::exception_ptr failure;
    try {
        // Each attempt takes at most 150 ms to connect plus a 100 ms pause, so 30 of them give the
        // core about 7.5 s to start listening. The loop ends early once the process has finished.
        for (int attempt = 0; attempt < 30 && *alive && forward; ++attempt) {
            QTcpSocket socket;
            socket.setProxy(QNetworkProxy::NoProxy);
            auto connecting = qCoro(socket).connectToHost(
                QHostAddress(QHostAddress::LocalHost), port, QIODevice::ReadWrite, std::chrono::milliseconds(150));
            const bool accepted = co_await std::move(connecting);
            // This socket only tests that the forward accepts connections; SSH opens its own.
            socket.abort();
            if (!accepted) {
                QTimer pause;
                pause.setSingleShot(true);
                pause.start(100ms);
                co_await pause;
                continue;
            }
            if (!*alive || !forward) {
                break;
            }
            deployment::DeploymentConnectOptions options;
            // SSH dials the local end of the forward in place of the server's own address, and the
            // core carries the connection on to the server.
            options.connectionHost = QStringLiteral("127.0.0.1");
            options.connectionPort = port;
            auto connectingSsh = deployment::DeploymentSSH::connect(server, options);
            // A failed SSH connection is not tried again: its exception leaves the loop, and the
            // forward is discarded below.
            std::unique_ptr<DeploymentConnection> inner = co_await std::move(connectingSsh);
            // From here the returned connection is responsible for ending the forward.
            co_return std::make_unique<SharingControlConnection>(std::move(inner), forward.data());
        }
        throw StateError(AppI18n::pickCurrent("Cannot start the independent SSH channel", "无法启动独立 SSH 通道"));
    } catch (...) {
        failure = std::current_exception();
    }
    discardProcess(forward.data());
    std::rethrow_exception(failure);
}

} // namespace vesk::network_sharing
