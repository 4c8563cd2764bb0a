#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_call.h"
#include "engine/method_result.h"

#include <functional>
#include <memory>
#include <string>

namespace vesk {

// Error codes that the channel machinery itself answers with (handlers use their own fixed codes).
// A call or a reply whose bytes could not be decoded.
inline constexpr const char *kMalformedMessageCode = "malformed_message";
// A handler that threw instead of answering; the message is the exception's text.
inline constexpr const char *kHandlerFailedCode = "handler_failed";

// The answer slot of one incoming call. Copies share the slot; only the first answer is sent and later ones
// are ignored. Dropping every copy unanswered makes the caller see "not implemented".
class MethodReply {
public:
    explicit MethodReply(BinaryReply reply);

    void success(ChannelValue value = {}) const;
    void error(std::string code, std::string message, ChannelValue details = {}) const;
    void notImplemented() const;
    void send(const MethodResult &result) const;
    // True once an answer was sent through any copy.
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// A named channel of method calls over a BinaryMessenger, encoded with StandardMethodCodec.
// Without a handler, calls to this end are answered "not implemented" by the messenger.
// Single-threaded (UI thread). The messenger must outlive the channel; destroying the channel removes
// the handler it set.
class MethodChannel {
public:
    using Reply = MethodReply;
    using Handler = std::function<void(const MethodCall &call, Reply reply)>;
    using ResultCallback = std::function<void(MethodResult result)>;

    MethodChannel(std::string name, BinaryMessenger &messenger);
    ~MethodChannel();
    MethodChannel(const MethodChannel &) = delete;
    MethodChannel &operator=(const MethodChannel &) = delete;

    const std::string &name() const { return m_name; }
    BinaryMessenger &messenger() const { return m_messenger; }

    // Sets (or with an empty function removes) the handler of calls from the other end. A handler that
    // throws before answering answers kHandlerFailedCode; a call that cannot be decoded is answered
    // kMalformedMessageCode without reaching the handler.
    void setMethodCallHandler(Handler handler);

    // Calls `method` on the other end. `callback` (may be empty) receives the result once: a reply that
    // cannot be decoded arrives as the error kMalformedMessageCode. The callback must not throw.
    void invokeMethod(const std::string &method, ChannelValue arguments = {}, ResultCallback callback = {});

private:
    std::string m_name;
    BinaryMessenger &m_messenger;
    bool m_hasHandler = false;
};

} // namespace vesk
