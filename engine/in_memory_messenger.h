#pragma once

#include "engine/binary_messenger.h"

#include <functional>
#include <memory>

namespace vesk {

// Both ends of a runner-app link inside one process: what one end sends reaches the handlers set on the
// other end. With no dispatcher, delivery and replies happen at once, inside `send` and the reply call;
// a dispatcher (for example one that posts to the event loop) makes every delivery and reply a later task,
// as a real engine does. Messages still queued when the messenger is destroyed are dropped unanswered.
// Single-threaded: use it only on the UI thread. The ends live as long as the messenger.
class InMemoryMessenger {
public:
    using Task = std::function<void()>;
    using Dispatcher = std::function<void(Task)>;

    explicit InMemoryMessenger(Dispatcher dispatcher = {});
    ~InMemoryMessenger();
    InMemoryMessenger(const InMemoryMessenger &) = delete;
    InMemoryMessenger &operator=(const InMemoryMessenger &) = delete;

    // The runner's end.
    BinaryMessenger &hostEnd();
    // The app's end (what the host hands the app).
    BinaryMessenger &appEnd();

private:
    struct Shared;
    class Endpoint;

    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Endpoint> m_host;
    std::unique_ptr<Endpoint> m_app;
};

} // namespace vesk
