#include "engine/channel_invoke.h"

#include "engine/codec_error.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace vesk {

namespace {

// Meeting point of a pending call's reply and the coroutine awaiting it; the reply may come first
// (a messenger without dispatcher answers inside invokeMethod).
struct PendingCall {
    std::optional<MethodResult> result;
    std::coroutine_handle<> waiter;

    void complete(MethodResult value)
    {
        result = std::move(value);
        if (auto waiting = std::exchange(waiter, nullptr)) {
            waiting.resume();
        }
    }
};

struct PendingCallAwaiter {
    std::shared_ptr<PendingCall> call;

    bool await_ready() const noexcept { return call->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiter = handle; }
    MethodResult await_resume() { return std::move(*call->result); }
};

} // namespace

QCoro::Task<ChannelValue> invoke(MethodChannel &channel, std::string method, ChannelValue arguments)
{
    const std::string channelName = channel.name(); // the channel may be gone once this resumes
    auto pending = std::make_shared<PendingCall>();
    try {
        channel.invokeMethod(
            method, std::move(arguments), [pending](MethodResult result) { pending->complete(std::move(result)); });
    } catch (const CodecError &error) {
        throw ChannelError(kMalformedMessageCode, error.what());
    }
    // N.B. GCC 12 destroys a temporary awaiter of a co_await expression twice: name it first.
    PendingCallAwaiter awaiter { pending };
    MethodResult result = co_await awaiter;
    if (result.isSuccess()) {
        co_return result.value();
    }
    if (result.isError()) {
        const auto &error = result.error();
        throw ChannelError(error.code, error.message, error.details);
    }
    throw ChannelError(kNotImplementedCode, "Method \"" + method + "\" is not implemented on " + channelName);
}

InMemoryMessenger::Dispatcher queuedDispatcher(QObject *context)
{
    return [guard = QPointer<QObject>(context)](InMemoryMessenger::Task task) {
        if (!guard) {
            return;
        }
        QMetaObject::invokeMethod(
            guard.data(),
            [task = std::move(task)]() {
                try {
                    task();
                } catch (const std::exception &error) {
                    std::fprintf(stderr, "vesk: a channel callback failed: %s\n", error.what());
                } catch (...) {
                    std::fprintf(stderr, "vesk: a channel callback failed\n");
                }
            },
            Qt::QueuedConnection);
    };
}

} // namespace vesk
