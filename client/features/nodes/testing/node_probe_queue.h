#pragma once

#include <QCoro/QCoroTask>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace vesk {

inline constexpr std::size_t kNodeProbeConcurrency = 10;

namespace node_probe_detail {

struct QueueState {
    std::size_t next = 0;
    bool failed = false;
    std::exception_ptr error;
};

template<typename Item>
QCoro::Task<> probeWorker(const std::vector<Item> &items, const std::function<QCoro::Task<>(const Item &)> &action,
    std::shared_ptr<QueueState> state)
{
    while (!state->failed && state->next < items.size()) {
        const Item &item = items[state->next++];
        try {
            co_await action(item);
        } catch (...) {
            if (!state->failed) {
                state->failed = true;
                state->error = std::current_exception();
            }
            co_return;
        }
    }
}

} // namespace node_probe_detail

// Runs `action` over `items` with at most ten actions in flight: items are started in list order and
// each is taken once. When an action fails, no further item is started, the running actions finish,
// and then the queue fails with that first error. Event-loop thread only.
template<typename Item>
QCoro::Task<> forEachNodeProbe(std::vector<Item> items, std::function<QCoro::Task<>(const Item &)> action)
{
    auto state = std::make_shared<node_probe_detail::QueueState>();
    const std::size_t workerCount = std::min(items.size(), kNodeProbeConcurrency);
    std::vector<QCoro::Task<>> workers;
    workers.reserve(workerCount);
    for (std::size_t i = 0; i < workerCount; ++i) {
        workers.push_back(node_probe_detail::probeWorker(items, action, state));
    }
    for (QCoro::Task<> &worker : workers) {
        co_await std::move(worker);
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
}

} // namespace vesk
