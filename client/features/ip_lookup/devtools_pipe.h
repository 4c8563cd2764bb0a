#pragma once

#include "client/shared/json.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QLocalSocket;

namespace vesk::ip_lookup {

namespace detail {

// The answer to one DevTools command, once it came (or the pipe closed).
class DevToolsReply final : public QObject {
    Q_OBJECT
public:
    void finish(std::optional<Json> answer, bool closed);

    bool finished = false;
    bool closed = false;
    std::optional<Json> answer;

Q_SIGNALS:
    void done();
};

} // namespace detail

// The browser's DevTools protocol over its debugging pipe, messages of JSON separated by NUL bytes: on POSIX
// systems one end of a socket pair, on Windows our ends of two named pipes (one the browser reads its
// commands from, one it writes its answers to). Event-loop thread only.
class DevToolsPipe final : public QObject {
    Q_OBJECT
public:
    using EventHandler
        = std::function<void(const std::string &method, const Json &params, const std::string &sessionId)>;

#ifdef _WIN32
    // Takes ownership of both handles (overlapped named-pipe ends): `answers` carries what the browser writes,
    // `commands` what it reads.
    DevToolsPipe(qintptr answers, qintptr commands, QObject *parent = nullptr);
#else
    // Takes ownership of `descriptor`.
    explicit DevToolsPipe(int descriptor, QObject *parent = nullptr);
#endif
    ~DevToolsPipe() override;

    void setEventHandler(EventHandler handler) { m_onEvent = std::move(handler); }
    bool isClosed() const { return m_closed; }

    // Sends a command whose answer nobody awaits.
    void send(const std::string &method, const Json &params, const std::string &sessionId = {});
    // Sends a command and waits at most `timeout`: its "result", or none when the browser answered with an
    // error. TimeoutError after `timeout`; AppException when the pipe is closed.
    QCoro::Task<std::optional<Json>> call(
        std::string method, Json params, std::string sessionId, std::chrono::milliseconds timeout);

Q_SIGNALS:
    void closed();

private:
    int write(const std::string &method, const Json &params, const std::string &sessionId);
    void readMessages();
    void dispatch(const Json &message);
    void close();
    void watch(QLocalSocket *socket);

    // Both the same socket on POSIX systems.
    QLocalSocket *m_socket;
    QLocalSocket *m_commands;
    QByteArray m_buffer;
    int m_nextId = 1;
    bool m_closed = false;
    std::map<int, std::shared_ptr<detail::DevToolsReply>> m_pending;
    EventHandler m_onEvent;
};

} // namespace vesk::ip_lookup
