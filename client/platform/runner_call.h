#pragma once

#include "engine/channel_error.h"
#include "engine/channel_value.h"

#include <QCoro/QCoroTask>

#include <string>

namespace vesk {

class BinaryMessenger;

// Calls `method` on the runner's `channel` and completes with the success value. Fails with ChannelError: the
// reply's code and message for an error reply, kNotImplementedCode for "not implemented", kMalformedMessageCode
// when the arguments cannot be encoded. The messenger must outlive the call.
// (The same contract as invoke() of the engine, written so that no temporary of the wait outlives its
// co_await: GCC 12 destroys such temporaries twice.)
QCoro::Task<ChannelValue> callRunner(
    BinaryMessenger &messenger, std::string channel, std::string method, ChannelValue arguments);

} // namespace vesk
