#pragma once

#include "engine/channel_value.h"

#include <functional>
#include <optional>
#include <string>

namespace vesk {

// Answer to one message: the reply bytes, or nullopt when the other side has no handler for the channel
// (or its handler dropped the reply without answering). Called at most once.
using BinaryReply = std::function<void(std::optional<ByteBuffer> reply)>;

// Receives one message on a channel. It must call `reply` once (now or later); dropping every copy of
// `reply` without calling it answers nullopt.
using BinaryMessageHandler = std::function<void(const ByteBuffer &message, BinaryReply reply)>;

// One end of the link between the runner and the app: messages sent here reach the handler that the other
// end set for the same channel name. Single-threaded: use it only on the UI thread.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;

    // Sends `message` on `channel`; `reply` (may be empty) receives the answer.
    virtual void send(const std::string &channel, ByteBuffer message, BinaryReply reply = {}) = 0;
    // Sets the handler of messages arriving on `channel`, replacing any earlier one; an empty handler removes it.
    virtual void setMessageHandler(const std::string &channel, BinaryMessageHandler handler) = 0;
};

} // namespace vesk
