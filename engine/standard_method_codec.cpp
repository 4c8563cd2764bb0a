/*
 * Turns method calls and their replies into bytes and back. Each encoder appends to a fresh
 * buffer, and each decoder reads the fields in the order the matching encoder wrote them, then
 * requires the input to end. A reply's first byte selects success or error. No state is kept
 * between calls.
 */
#include "engine/standard_method_codec.h"

#include "engine/codec_error.h"
#include "engine/standard_message_codec.h"

namespace vesk {

namespace {

constexpr std::uint8_t kEnvelopeSuccess = 0;
constexpr std::uint8_t kEnvelopeError = 1;

std::string readText(detail::CodecReader &reader, const char *what, bool nullAllowed)
{
    // Taken before the read moves the reader on, so the error names where the value starts.
    const std::size_t offset = reader.offset();
    ChannelValue value = reader.readValue();
    if (auto *text = value.getIf<std::string>()) {
        return std::move(*text);
    }
    if (nullAllowed && value.isNull()) {
        return {};
    }
    throw CodecError(std::string(what) + " at offset " + std::to_string(offset) + " is a "
        + channelKindName(value.kind()) + ", not a string");
}

} // namespace

ByteBuffer StandardMethodCodec::encodeMethodCall(const MethodCall &call)
{
    ByteBuffer out;
    detail::CodecWriter writer(out);
    writer.writeValue(ChannelValue(call.method));
    writer.writeValue(call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(std::span<const std::uint8_t> bytes)
{
    detail::CodecReader reader(bytes);
    MethodCall call;
    call.method = readText(reader, "Method name", false);
    call.arguments = reader.readValue();
    // Bytes left over after the arguments make the whole call malformed.
    reader.expectEnd();
    return call;
}

ByteBuffer StandardMethodCodec::encodeSuccessEnvelope(const ChannelValue &value)
{
    ByteBuffer out;
    detail::CodecWriter writer(out);
    writer.writeByte(kEnvelopeSuccess);
    writer.writeValue(value);
    return out;
}

ByteBuffer StandardMethodCodec::encodeErrorEnvelope(const MethodError &error)
{
    ByteBuffer out;
    detail::CodecWriter writer(out);
    writer.writeByte(kEnvelopeError);
    writer.writeValue(ChannelValue(error.code));
    writer.writeValue(ChannelValue(error.message));
    writer.writeValue(error.details);
    return out;
}

ByteBuffer StandardMethodCodec::encodeResult(const MethodResult &result)
{
    if (result.isSuccess()) {
        return encodeSuccessEnvelope(result.value());
    }
    if (result.isError()) {
        return encodeErrorEnvelope(result.error());
    }
    // Neither success nor error is "not implemented". The empty buffer can't be confused with an
    // envelope, which has at least its leading byte.
    return {};
}

MethodResult StandardMethodCodec::decodeResult(std::span<const std::uint8_t> bytes)
{
    // Must come before readByte, since an empty reply has no envelope byte to read.
    if (bytes.empty()) {
        return MethodResult::notImplemented();
    }
    detail::CodecReader reader(bytes);
    const std::uint8_t envelope = reader.readByte();
    if (envelope == kEnvelopeSuccess) {
        ChannelValue value = reader.readValue();
        reader.expectEnd();
        return MethodResult::success(std::move(value));
    }
    if (envelope == kEnvelopeError) {
        // Each field is read in its own statement: C++ leaves the evaluation order of function
        // arguments open, so reads placed inside the call below could swap fields.
        std::string code = readText(reader, "Error code", false);
        std::string message = readText(reader, "Error message", true);
        ChannelValue details = reader.readValue();
        reader.expectEnd();
        return MethodResult::error(std::move(code), std::move(message), std::move(details));
    }
    // A reply starting with 2, for example, ends here whatever follows it.
    throw CodecError("Unknown reply envelope " + std::to_string(envelope) + " at offset 0");
}

} // namespace vesk
