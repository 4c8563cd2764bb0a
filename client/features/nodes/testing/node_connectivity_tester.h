#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/nodes/testing/node_ip_browser.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// Tests that nodes really carry traffic: for each batch it starts a private, temporary proxy core (the
// probe core) whose configuration holds exactly those nodes, and asks its controller how long a
// request to the test URL takes through each. The probe core never touches the user's running core:
// it has its own temporary folder, ports and controller secret, and is killed and deleted afterwards
// whatever happens. Results follow the latency convention (above 0 the delay in ms, 0 failed).
//
// Event-loop thread only; the tester must outlive the tasks it returns. Several testers may run at once.
class NodeConnectivityTester {
public:
    using Callback = std::function<void(qint64 nodeId, qint64 milliseconds)>;

    static constexpr std::chrono::milliseconds kTimeout { 8000 };
    static constexpr int kConcurrency = 10;
    static constexpr std::size_t kBatchSize = 50;

    // `executablePath`: the proxy core as resolved by the core's executable lookup (none when there is
    // none). `ipBrowser`: the headless IP-information lookup; without one lookupIPInfo answers none.
    NodeConnectivityTester(std::optional<QString> executablePath, QString testUrl,
        std::chrono::milliseconds timeout = kTimeout, int concurrency = kConcurrency,
        std::size_t batchSize = kBatchSize, std::shared_ptr<NodeIPBrowserService> ipBrowser = nullptr);

    // Every node once: `callback` hears each result as soon as it is known, and the map holds them all.
    // Batches of 50 run one after the other; a batch whose probe core does not start is halved until
    // the nodes that break it stand alone and get 0. Fails with MihomoUnavailableException when there
    // is no core executable, and with the error when the core cannot be launched or its folder written.
    QCoro::Task<std::map<qint64, qint64>> test(std::vector<Node> nodes, Callback callback);

    // One probe core for one batch: fails with MihomoStartException when the core exits or does not
    // answer in time (its last output lines, or the exit code or last request error, as message).
    QCoro::Task<std::map<qint64, qint64>> testBatch(std::vector<Node> batch, Callback callback);

    // The IP information of one node, read through a probe core that also opens an authenticated local
    // mixed listener. None when there is no core executable or IP lookup, the node cannot be converted,
    // or anything fails once the probe folder exists; failures to reserve ports or create the folder
    // reach the caller.
    QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node node);

    // A TCP port on 127.0.0.1 that was free a moment ago.
    static quint16 reservePort();
    // 24 random bytes from the system's secure source, base64url without padding (32 characters).
    static QString newSecret();

private:
    QCoro::Task<std::map<qint64, qint64>> testRecovering(const std::vector<Node> &batch, const Callback &callback);

    std::optional<QString> m_executablePath;
    QString m_testUrl;
    std::chrono::milliseconds m_timeout;
    int m_concurrency;
    std::size_t m_batchSize;
    std::shared_ptr<NodeIPBrowserService> m_ipBrowser;
};

} // namespace vesk
