/*
 * Turns JSON messages on a local socket into awaitable calls and events. call() writes a numbered
 * command, files a shared reply under that number in m_pending and suspends; readMessages() cuts
 * the incoming bytes at each NUL, and dispatch() hands an answer to the reply with its id, or an
 * event to the handler. A socket error or disconnect leads to close(), which ends the waiting
 * calls with the closed flag; m_closed then stays true for the life of the object.
 */
#include "client/features/ip_lookup/devtools_pipe.h"

#include "client/core/async/next_signal.h"
#include "client/core/errors/app_exception.h"
#include "client/shared/json_text.h"

#include <QLocalSocket>
#include <QPointer>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

namespace {

// The browser's messages are small answers and events; a far larger one means something is wrong.
constexpr qsizetype kMaxMessageBytes = qsizetype(16) << 20;

} // namespace

// The first outcome wins, so a later close cannot overwrite an answer. The fields are set before
// done(), because a waiting call() reads them once that signal resumes it.
void detail::DevToolsReply::finish(std::optional<Json> value, bool pipeClosed)
{
    if (finished) {
        return;
    }
    finished = true;
    closed = pipeClosed;
    answer = std::move(value);
    Q_EMIT done();
}

#ifdef _WIN32
DevToolsPipe::DevToolsPipe(qintptr answers, qintptr commands, QObject *parent)
    : QObject(parent)
    , m_socket(new QLocalSocket(this))
    , m_commands(new QLocalSocket(this))
{
    const bool answersOpen = m_socket->setSocketDescriptor(answers, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    if (!answersOpen) {
        ::CloseHandle(HANDLE(answers));
    }
    const bool commandsOpen
        = m_commands->setSocketDescriptor(commands, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    if (!commandsOpen) {
        ::CloseHandle(HANDLE(commands));
    }
    // One direction alone is of no use, so either failure gives up both. No closed() is emitted,
    // since nobody can be connected to it during construction; isClosed() tells the owner, and
    // call() throws.
    if (!answersOpen || !commandsOpen) {
        m_socket->abort();
        m_commands->abort();
        m_closed = true;
        return;
    }
    connect(m_socket, &QLocalSocket::readyRead, this, [this] { readMessages(); });
    watch(m_socket);
    // The browser never writes on its command pipe; its end closing is the browser going.
    connect(m_commands, &QLocalSocket::readyRead, this, [this] { m_commands->readAll(); });
    watch(m_commands);
}
#else
DevToolsPipe::DevToolsPipe(int descriptor, QObject *parent)
    : QObject(parent)
    , m_socket(new QLocalSocket(this))
    , m_commands(m_socket)
{
    if (!m_socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(descriptor);
        m_closed = true;
        return;
    }
    connect(m_socket, &QLocalSocket::readyRead, this, [this] { readMessages(); });
    watch(m_socket);
}
#endif

void DevToolsPipe::watch(QLocalSocket *socket)
{
    // A lost connection can raise both signals, and on Windows on both sockets; the m_closed check
    // in close() lets only the first one act.
    connect(socket, &QLocalSocket::disconnected, this, [this] { close(); });
    connect(socket, &QLocalSocket::errorOccurred, this, [this] { close(); });
}

DevToolsPipe::~DevToolsPipe()
{
    // The map is emptied before the replies are finished, so that a resumed caller cannot change
    // the map being walked.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto &[id, reply] : pending) {
        reply->finish(std::nullopt, true);
    }
}

int DevToolsPipe::write(const std::string &method, const Json &params, const std::string &sessionId)
{
    const int id = m_nextId++;
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params.is_null() ? Json::object() : params;
    if (!sessionId.empty()) {
        message["sessionId"] = sessionId;
    }
    // JSON text escapes control characters inside strings, so a raw NUL can only be the separator.
    QByteArray bytes = QByteArray::fromStdString(message.dump());
    bytes.append('\0');
    if (!m_closed) {
        m_commands->write(bytes);
    }
    return id;
}

void DevToolsPipe::send(const std::string &method, const Json &params, const std::string &sessionId)
{
    write(method, params, sessionId);
}

QCoro::Task<std::optional<Json>> DevToolsPipe::call(
    std::string method, Json params, std::string sessionId, std::chrono::milliseconds timeout)
{
    if (m_closed) {
        throw AppException(u"The browser's DevTools pipe is closed"_s);
    }
    auto reply = std::make_shared<detail::DevToolsReply>();
    const int id = write(method, params, sessionId);
    m_pending[id] = reply;
    // The pipe may be destroyed during the wait; the shared pointer keeps the reply alive, and
    // self tells whether m_pending still exists.
    QPointer<DevToolsPipe> self(this);
    if (!reply->finished) {
        auto wait = nextSignal(reply.get(), &detail::DevToolsReply::done, timeout);
        co_await std::move(wait);
    }
    if (!reply->finished) {
        // A late answer then finds no entry.
        if (self) {
            self->m_pending.erase(id);
        }
        throw TimeoutError(u"The browser did not answer "_s + fromUtf8(method) + u" in time"_s);
    }
    if (reply->closed) {
        throw AppException(u"The browser's DevTools pipe is closed"_s);
    }
    std::optional<Json> answer = reply->answer;
    co_return answer;
}

void DevToolsPipe::readMessages()
{
    m_buffer += m_socket->readAll();
    qsizetype start = 0;
    // With {"id":1}, a NUL and {"id" in the buffer, end is 8 and start becomes 9; the first
    // message is dispatched and the 5 bytes after the NUL stay for the next read.
    for (qsizetype end = m_buffer.indexOf('\0'); end >= 0; end = m_buffer.indexOf('\0', start)) {
        const QByteArray text = m_buffer.mid(start, end - start);
        start = end + 1;
        const std::optional<Json> message = tryParseJsonText(std::string_view(text.constData(), size_t(text.size())));
        if (message && message->is_object()) {
            dispatch(*message);
        }
        if (m_closed) {
            return;
        }
    }
    m_buffer.remove(0, start);
    // Checked once the complete messages are cut off, so the limit of 16777216 bytes applies to an
    // unfinished message alone.
    if (m_buffer.size() > kMaxMessageBytes) {
        close();
    }
}

void DevToolsPipe::dispatch(const Json &message)
{
    const auto id = message.find("id");
    if (id != message.end() && id->is_number_integer()) {
        const auto found = m_pending.find(id->get<int>());
        if (found == m_pending.end()) {
            return;
        }
        std::shared_ptr<detail::DevToolsReply> reply = found->second;
        m_pending.erase(found);
        const auto result = message.find("result");
        // An answer of {"id":3,"result":{}} gives the caller an empty object, while one with an
        // error gives none.
        if (message.contains("error") || result == message.end()) {
            reply->finish(std::nullopt, false);
        } else {
            reply->finish(*result, false);
        }
        return;
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string() || !m_onEvent) {
        return;
    }
    const auto session = message.find("sessionId");
    const std::string sessionId
        = session != message.end() && session->is_string() ? session->get<std::string>() : std::string();
    const auto params = message.find("params");
    m_onEvent(method->get<std::string>(), params != message.end() ? *params : Json::object(), sessionId);
}

void DevToolsPipe::close()
{
    if (m_closed) {
        return;
    }
    // Set first, because abort() can emit disconnected and so come back into close().
    m_closed = true;
    m_socket->abort();
    m_commands->abort();
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto &[id, reply] : pending) {
        reply->finish(std::nullopt, true);
    }
    Q_EMIT closed();
}

} // namespace vesk::ip_lookup
