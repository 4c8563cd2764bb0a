#include "engine/in_memory_messenger.h"

#include <map>
#include <utility>

namespace vesk {

struct InMemoryMessenger::Shared {
    Dispatcher dispatcher;
    // Handlers by channel name, for each end (0 host, 1 app).
    std::map<std::string, BinaryMessageHandler, std::less<>> handlers[2];

    void dispatch(Task task)
    {
        if (dispatcher) {
            dispatcher(std::move(task));
        } else {
            task();
        }
    }
};

namespace {

using Task = InMemoryMessenger::Task;

// Holds the sender's reply callback until it is answered; a reply dropped unanswered answers nullopt, so that
// a sender never waits forever on a handler that forgot to reply.
class PendingReply {
public:
    // `dispatch` runs a task as the messenger does, and drops it once the messenger is gone.
    PendingReply(std::function<void(Task)> dispatch, BinaryReply reply)
        : m_dispatch(std::move(dispatch))
        , m_reply(std::move(reply))
    { }
    PendingReply(const PendingReply &) = delete;
    PendingReply &operator=(const PendingReply &) = delete;

    ~PendingReply()
    {
        if (m_answered) {
            return;
        }
        try {
            answer(std::nullopt);
        } catch (...) {
            // A reply callback that throws while its handler is being dropped has no one to report to.
        }
    }

    void answer(std::optional<ByteBuffer> bytes)
    {
        if (m_answered) {
            return; // only the first answer counts
        }
        m_answered = true;
        if (!m_reply) {
            return;
        }
        m_dispatch([reply = std::move(m_reply), bytes = std::move(bytes)]() mutable { reply(std::move(bytes)); });
    }

private:
    std::function<void(Task)> m_dispatch;
    BinaryReply m_reply;
    bool m_answered = false;
};

} // namespace

class InMemoryMessenger::Endpoint : public BinaryMessenger {
public:
    Endpoint(std::weak_ptr<Shared> shared, int side)
        : m_shared(std::move(shared))
        , m_side(side)
    { }

    void send(const std::string &channel, ByteBuffer message, BinaryReply reply) override
    {
        auto shared = m_shared.lock();
        if (!shared) {
            return;
        }
        const int peer = 1 - m_side;
        std::weak_ptr<Shared> weak = shared;
        shared->dispatch([weak, peer, channel, message = std::move(message), reply = std::move(reply)]() mutable {
            auto link = weak.lock();
            if (!link) {
                return;
            }
            auto dispatch = [weak](Task task) {
                if (auto alive = weak.lock()) {
                    alive->dispatch(std::move(task));
                }
            };
            auto pending = std::make_shared<PendingReply>(dispatch, std::move(reply));
            BinaryMessageHandler handler;
            auto &handlers = link->handlers[peer];
            if (auto it = handlers.find(channel); it != handlers.end()) {
                handler = it->second; // a copy: the handler may replace itself while it runs
            }
            link.reset();
            if (!handler) {
                pending->answer(std::nullopt);
                return;
            }
            handler(message, [pending](std::optional<ByteBuffer> bytes) { pending->answer(std::move(bytes)); });
        });
    }

    void setMessageHandler(const std::string &channel, BinaryMessageHandler handler) override
    {
        auto shared = m_shared.lock();
        if (!shared) {
            return;
        }
        auto &handlers = shared->handlers[m_side];
        if (handler) {
            handlers[channel] = std::move(handler);
        } else {
            handlers.erase(channel);
        }
    }

private:
    std::weak_ptr<Shared> m_shared;
    int m_side;
};

InMemoryMessenger::InMemoryMessenger(Dispatcher dispatcher)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->dispatcher = std::move(dispatcher);
    m_host = std::make_unique<Endpoint>(m_shared, 0);
    m_app = std::make_unique<Endpoint>(m_shared, 1);
}

InMemoryMessenger::~InMemoryMessenger() = default;

BinaryMessenger &InMemoryMessenger::hostEnd()
{
    return *m_host;
}

BinaryMessenger &InMemoryMessenger::appEnd()
{
    return *m_app;
}

} // namespace vesk
