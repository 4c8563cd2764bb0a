#include "client/platform/runner_call.h"

#include "engine/codec_error.h"
#include "engine/method_channel.h"

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace vesk {

namespace {

// Meeting point of the reply and the coroutine awaiting it; the reply may come first.
struct PendingReply {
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

struct PendingReplyAwaiter {
    std::shared_ptr<PendingReply> pending;

    bool await_ready() const noexcept { return pending->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { pending->waiter = handle; }
    MethodResult await_resume() { return std::move(*pending->result); }
};

} // namespace

QCoro::Task<ChannelValue> callRunner(
    BinaryMessenger &messenger, std::string channel, std::string method, ChannelValue arguments)
{
    auto pending = std::make_shared<PendingReply>();
    {
        MethodChannel link(channel, messenger);
        try {
            link.invokeMethod(
                method, std::move(arguments), [pending](MethodResult result) { pending->complete(std::move(result)); });
        } catch (const CodecError &error) {
            throw ChannelError(kMalformedMessageCode, error.what());
        }
    }
    // N.B. a named awaiter: no temporary with a destructor lives in the co_await expression.
    PendingReplyAwaiter awaiter { pending };
    MethodResult result = co_await awaiter;
    if (result.isSuccess()) {
        co_return result.value();
    }
    if (result.isError()) {
        const MethodError &error = result.error();
        throw ChannelError(error.code, error.message, error.details);
    }
    throw ChannelError(kNotImplementedCode, "Method \"" + method + "\" is not implemented on " + channel);
}

} // namespace vesk
