/*
 * Pings node servers by running the system's ping and reading the latency from its text. test()
 * turns nodes into hosts, gives them to a PingProcesses run and gathers the results as they
 * arrive; testHost() wraps it for a single host. A latency of 0 stands for no usable answer, so a
 * measured one is raised to at least 1.
 */
#include "client/features/nodes/testing/node_ping_tester.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/testing/ping_processes.h"

#include <QRegularExpression>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

using node_testing_detail::PingProcesses;

// The results handed to the event loop in one turn: thousands of hosts that cannot be pinged answer at once.
constexpr std::size_t kResultsPerTurn = 2048;

} // namespace

bool NodePingTester::isPingableHost(const QString &host)
{
    const QString trimmed = host.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('-'))) {
        return false;
    }
    return std::none_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
        return c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    });
}

QStringList NodePingTester::pingArguments(const QString &host)
{
    QStringList arguments;
    // A colon occurs in IPv6 literals but not in host names or IPv4 addresses.
    if (host.contains(QLatin1Char(':'))) {
        arguments << u"-6"_s;
    }
#if defined(Q_OS_WIN)
    // Windows takes the time-out in milliseconds, so 3000 is passed here where the other branch
    // passes 3.
    arguments << u"-n"_s << u"1"_s << u"-w"_s << QString::number(kTimeout.count());
#else
    // -W takes whole seconds on Linux.
    arguments << u"-c"_s << u"1"_s << u"-W"_s << QString::number(kTimeout.count() / 1000);
#endif
    arguments << host;
    return arguments;
}

qint64 NodePingTester::parsePingLatency(const QString &output)
{
    static const QRegularExpression replyTime(
        u"(?:time|时间)\\s*[=<]\\s*([0-9]+(?:[.,][0-9]+)?)\\s*ms"_s, QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = replyTime.match(output);
    if (!match.hasMatch()) {
        return 0;
    }
    QString number = match.captured(1);
    const qsizetype comma = number.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        number[comma] = QLatin1Char('.');
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        return 0;
    }
    // 0.4 gives 1, 23.7 gives 24 and 70000 gives 60000. The lower bound keeps a reply of
    // "time=0ms" apart from the 0 of a failed ping.
    return std::clamp<qint64>(qint64(std::ceil(value)), 1, 60000);
}

QCoro::Task<qint64> NodePingTester::testHost(QString host)
{
    if (!isPingableHost(host)) {
        co_return 0;
    }
    std::vector<Node> one(1);
    one.front().server = std::move(host);
    try {
        const std::map<qint64, qint64> results = co_await test(std::move(one), {});
        // The result is filed under the node's id, so this relies on a default-made Node having id
        // 0.
        const auto found = results.find(0);
        co_return found == results.end() ? 0 : found->second;
    } catch (const StateError &) {
        co_return 0; // stopped
    }
}

QCoro::Task<std::map<qint64, qint64>> NodePingTester::test(std::vector<Node> nodes, Callback callback)
{
    std::vector<PingProcesses::Host> hosts;
    hosts.reserve(nodes.size());
    for (const Node &node : nodes) {
        // A host that cannot be pinged is in the list too (it gives 0 without a process), so that the nodes are
        // answered in their order and a large list of them reaches the event loop a part at a time.
        QString trimmed = node.server.trimmed();
        // An empty host marks a node that is not to be pinged.
        hosts.push_back({ node.id, isPingableHost(trimmed) ? std::move(trimmed) : QString() });
    }
    // Swapping with an empty vector frees the node list now; clear() would keep its memory in the
    // coroutine frame for the whole test.
    std::vector<Node>().swap(nodes);
    PingProcesses::Reading reading = [](int, const QByteArray &output, const QByteArray &errors) {
        // Both streams are searched, output first. The line break keeps the end of one from
        // joining the start of the other into a false match.
        return parsePingLatency(QString::fromLocal8Bit(output) + u"\n"_s + QString::fromLocal8Bit(errors));
    };
    auto run = std::make_unique<PingProcesses>(std::move(hosts), kBatchSize, kProcessWait, &pingArguments,
        std::move(reading), kResultsPerTurn);
    std::map<qint64, qint64> results;
    PingProcesses *raw = run.get();
    // The slot refers to locals of this coroutine, which stay valid while it is suspended below.
    // With raw as the context object, the connection ends when the run is destroyed.
    QObject::connect(raw, &PingProcesses::resultsArrived, raw, [raw, &results, &callback] {
        for (const auto &[nodeId, milliseconds] : raw->takeResults()) {
            results[nodeId] = milliseconds;
            if (callback) {
                callback(nodeId, milliseconds);
            }
        }
    });
    run->start();
    // The run may be finished already when start() returns; waiting then for a signal that has
    // been emitted would never end.
    if (!run->isFinished()) {
        co_await qCoro(raw, &PingProcesses::finished);
    }
    // A stopped run fails as a whole: results gathered so far reached the callback but are not
    // returned.
    if (run->wasCancelled()) {
        throw StateError(u"The ping test was stopped"_s);
    }
    co_return results;
}

void NodePingTester::stopAll()
{
    PingProcesses::cancelAll();
}

} // namespace vesk
