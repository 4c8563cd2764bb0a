#pragma once

#include "client/features/nodes/models/node.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace vesk {

// Measures how long a node's server takes to answer one ICMP echo, with the system's `ping`. Results
// follow the latency convention: 1 to 60000 ms, or 0 when the host gave no usable answer. Never fails.
// Event-loop thread only; the `ping` processes are started, waited for and read on a thread of each test's own.
class NodePingTester {
public:
    using Callback = std::function<void(qint64 nodeId, qint64 milliseconds)>;

    // How long `ping` waits for the echo reply, and how long we wait for `ping`.
    static constexpr std::chrono::milliseconds kTimeout { 3000 };
    static constexpr std::chrono::milliseconds kProcessWait { 4000 };
    static constexpr std::size_t kBatchSize = 24;

    // Pings the nodes' servers in batches of 24 (all of a batch at once, batches one after the other);
    // `callback` hears each node once, as soon as its result reaches the event loop (results come in batches).
    // A process that has not answered after kProcessWait gives 0 and is ended. Fails with StateError when
    // stopAll() stopped it; destroying the task mid-way ends its processes too.
    static QCoro::Task<std::map<qint64, qint64>> test(std::vector<Node> nodes, Callback callback);

    // One host (trimmed). An empty host, or one that could be taken for an option of `ping` (a leading
    // "-", blanks or control characters), gives 0 without running anything.
    static QCoro::Task<qint64> testHost(QString host);

    // The arguments of `ping` for `host`: "-6" first for an IPv6 address, one echo request, the reply
    // time-out, and the host as the last argument (never through a shell).
    static QStringList pingArguments(const QString &host);

    // The latency of the first reply line of English or Chinese `ping` output ("time=23ms",
    // "time<1ms", "时间=12ms", "time=0.4 ms"): rounded up and kept within 1 to 60000; 0 without one.
    static qint64 parsePingLatency(const QString &output);

    // Ends every ping test under way, and each process it started, before it returns: the app's providers
    // are going (a quit), so no `ping` is left running after it.
    static void stopAll();

    // Whether `host` (trimmed) may be handed to `ping`.
    static bool isPingableHost(const QString &host);
};

} // namespace vesk
