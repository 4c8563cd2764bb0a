/*
 * Carries method calls over a BinaryMessenger in both directions. An outgoing call is encoded and
 * sent, and the bytes that come back are decoded into a MethodResult for the callback. An incoming
 * message is decoded and given to the handler with a MethodReply, whose copies share one State so
 * that a single answer goes out. Messages that fail to decode and exceptions from the handler are
 * turned into error results.
 */
#include "engine/method_channel.h"

#include "engine/codec_error.h"
#include "engine/standard_method_codec.h"

#include <exception>

namespace vesk {

struct MethodReply::State {
    BinaryReply reply;
    bool answered = false;
};

MethodReply::MethodReply(BinaryReply reply)
    : m_state(std::make_shared<State>())
{
    m_state->reply = std::move(reply);
}

void MethodReply::send(const MethodResult &result) const
{
    if (m_state->answered) {
        return;
    }
    ByteBuffer bytes;
    try {
        // Encoding comes before the slot is marked, so an exception that escapes here leaves the
        // call unanswered and still open to another answer.
        bytes = StandardMethodCodec::encodeResult(result);
    } catch (const CodecError &error) {
        // A value the codec cannot carry (too large or too deep) still gets an answer.
        bytes = StandardMethodCodec::encodeErrorEnvelope({ kMalformedMessageCode, error.what(), {} });
    }
    // Marked before the callback runs, so that a second answer made from inside it is ignored.
    m_state->answered = true;
    if (m_state->reply) {
        // Taken out of the shared state first, so whatever the callback captured is released after
        // this call even while copies of the MethodReply live on.
        auto reply = std::move(m_state->reply);
        m_state->reply = nullptr;
        reply(std::move(bytes));
    }
}

void MethodReply::success(ChannelValue value) const
{
    send(MethodResult::success(std::move(value)));
}

void MethodReply::error(std::string code, std::string message, ChannelValue details) const
{
    send(MethodResult::error(std::move(code), std::move(message), std::move(details)));
}

void MethodReply::notImplemented() const
{
    send(MethodResult::notImplemented());
}

bool MethodReply::answered() const
{
    return m_state->answered;
}

MethodChannel::MethodChannel(std::string name, BinaryMessenger &messenger)
    : m_name(std::move(name))
    , m_messenger(messenger)
{ }

MethodChannel::~MethodChannel()
{
    // A channel that only makes calls must not remove a handler that another object set under the
    // same name.
    if (m_hasHandler) {
        m_messenger.setMessageHandler(m_name, {});
    }
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        m_messenger.setMessageHandler(m_name, {});
        m_hasHandler = false;
        return;
    }
    m_hasHandler = true;
    // The lambda owns the handler and does not capture the channel itself.
    m_messenger.setMessageHandler(m_name, [handler = std::move(handler)](const ByteBuffer &message, BinaryReply reply) {
        MethodReply methodReply(std::move(reply));
        MethodCall call;
        try {
            call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const CodecError &error) {
            methodReply.error(kMalformedMessageCode, error.what());
            return;
        }
        try {
            handler(call, methodReply);
        } catch (const std::exception &error) {
            // Has no effect if the handler had already answered before it threw.
            methodReply.error(kHandlerFailedCode, error.what());
        } catch (...) {
            methodReply.error(kHandlerFailedCode, "Unknown error");
        }
    });
}

void MethodChannel::invokeMethod(const std::string &method, ChannelValue arguments, ResultCallback callback)
{
    // An exception from encoding reaches the caller directly: nothing is sent and the callback
    // does not run.
    ByteBuffer message = StandardMethodCodec::encodeMethodCall({ method, std::move(arguments) });
    if (!callback) {
        m_messenger.send(m_name, std::move(message));
        return;
    }
    m_messenger.send(m_name, std::move(message), [callback = std::move(callback)](std::optional<ByteBuffer> reply) {
        if (!reply) {
            callback(MethodResult::notImplemented());
            return;
        }
        MethodResult result;
        try {
            result = StandardMethodCodec::decodeResult(*reply);
        } catch (const CodecError &error) {
            result = MethodResult::error(kMalformedMessageCode, error.what());
        }
        // Kept outside the try, so the catch above covers decoding alone.
        callback(std::move(result));
    });
}

} // namespace vesk
