#include "client/platform/runner_call.h"

#include "engine/channel_invoke.h"
#include "engine/method_channel.h"

#include <utility>

namespace vesk {

QCoro::Task<ChannelValue> callRunner(
    BinaryMessenger &messenger, std::string channel, std::string method, ChannelValue arguments)
{
    // The channel end is only needed to send the call; the reply comes back through the messenger.
    MethodChannel link(channel, messenger);
    ChannelValue value = co_await invoke(link, std::move(method), std::move(arguments));
    co_return value;
}

} // namespace vesk
