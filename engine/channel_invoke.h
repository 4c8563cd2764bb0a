#pragma once

#include "engine/channel_error.h"
#include "engine/channel_value.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"

#include <QCoro/QCoroTask>

#include <string>

class QObject;

namespace vesk {

// Calls `method` on `channel` and completes with the success value. Fails with ChannelError: the reply's
// code and message for an error reply, kNotImplementedCode for "not implemented", kMalformedMessageCode
// when the arguments cannot be encoded. The channel is used only before the first suspension.
QCoro::Task<ChannelValue> invoke(MethodChannel &channel, std::string method, ChannelValue arguments = {});

// A dispatcher for InMemoryMessenger that runs every delivery and reply later on `context`'s thread through its
// event loop, as a real engine link does; tasks still queued when `context` is destroyed are dropped. A task
// that throws is reported on standard error and dropped, so no exception reaches the event loop.
InMemoryMessenger::Dispatcher queuedDispatcher(QObject *context);

} // namespace vesk
