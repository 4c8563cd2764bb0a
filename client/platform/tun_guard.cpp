/*
 * Turns each guard operation into one method call on the runner's TUN guard channel and converts
 * the reply. Every method builds channel name, method name and arguments as locals, moves them
 * into callRunner() and waits. Nothing is remembered between calls, and errors from the call pass
 * through to the caller.
 */
#include "client/platform/tun_guard.h"

#include "client/platform/runner_call.h"
#include "engine/channel_names.h"

namespace vesk {

WindowsTunGuard::WindowsTunGuard(BinaryMessenger &messenger)
    : m_messenger(&messenger)
{ }

// N.B. GCC 12 destroys temporaries of a co_await expression twice: every argument is a named local.

namespace {

std::optional<QString> replyText(const ChannelValue &reply)
{
    // A reply of another kind and an empty text both become none. That is not a failure, since
    // failures arrive as exceptions.
    if (!reply.isString() || reply.toString().empty()) {
        return std::nullopt;
    }
    return QString::fromStdString(reply.toString());
}

} // namespace

QCoro::Task<std::optional<QString>> WindowsTunGuard::enable(QString corePath, QString device)
{
    std::string channel = channels::kTunGuard;
    std::string method = "enable";
    ChannelValue arguments = ChannelMap { { "corePath", corePath.toStdString() }, { "device", device.toStdString() } };
    const ChannelValue reply
        = co_await callRunner(*m_messenger, std::move(channel), std::move(method), std::move(arguments));
    co_return replyText(reply);
}

QCoro::Task<std::optional<QString>> WindowsTunGuard::protectAll(QString corePath, QString device)
{
    std::string channel = channels::kTunGuard;
    // The same runner method as in enable(); only the "blockAll" entry below asks for the wider
    // block, so it must not be dropped.
    std::string method = "enable";
    ChannelValue arguments = ChannelMap { { "corePath", corePath.toStdString() }, { "device", device.toStdString() },
        { "blockAll", true } };
    const ChannelValue reply
        = co_await callRunner(*m_messenger, std::move(channel), std::move(method), std::move(arguments));
    co_return replyText(reply);
}

QCoro::Task<> WindowsTunGuard::disable()
{
    std::string channel = channels::kTunGuard;
    std::string method = "disable";
    ChannelValue none;
    // The reply is ignored, but waiting lets the caller order later steps after it and receive a
    // ChannelError.
    co_await callRunner(*m_messenger, std::move(channel), std::move(method), std::move(none));
}

QCoro::Task<bool> WindowsTunGuard::isTunReady(QString device)
{
    std::string channel = channels::kTunGuard;
    std::string method = "isTunReady";
    ChannelValue arguments = ChannelMap { { "device", device.toStdString() } };
    const ChannelValue ready
        = co_await callRunner(*m_messenger, std::move(channel), std::move(method), std::move(arguments));
    // The kind is tested first, so a reply that is not a bool counts as not ready.
    co_return ready.isBool() && ready.toBool();
}

} // namespace vesk
