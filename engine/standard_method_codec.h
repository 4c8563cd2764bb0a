#pragma once

#include "engine/channel_value.h"
#include "engine/method_call.h"
#include "engine/method_result.h"

#include <cstdint>
#include <span>

namespace vesk {

// Calls and replies of method channels, built on StandardMessageCodec:
// - a call is the method name (a text value) followed by the argument value;
// - a success reply is the byte 0 followed by the value;
// - an error reply is the byte 1 followed by the code (text), the message (text, or null read as empty)
//   and the details value;
// - "not implemented" is the empty reply.
// Every decode throws CodecError on malformed bytes, including trailing bytes.
class StandardMethodCodec {
public:
    static ByteBuffer encodeMethodCall(const MethodCall &call);
    static MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes);

    static ByteBuffer encodeSuccessEnvelope(const ChannelValue &value);
    static ByteBuffer encodeErrorEnvelope(const MethodError &error);
    // The reply bytes of any result; "not implemented" gives the empty buffer.
    static ByteBuffer encodeResult(const MethodResult &result);
    // Reads a reply; the empty buffer reads as "not implemented".
    static MethodResult decodeResult(std::span<const std::uint8_t> bytes);
};

} // namespace vesk
