#include "client/features/nodes/testing/node_ping_tester.h"

#include "client/features/nodes/testing/process_wait.h"

#include <QProcess>
#include <QRegularExpression>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

QCoro::Task<> pingNode(qint64 nodeId, QString server, const NodePingTester::Callback &callback,
    std::shared_ptr<std::map<qint64, qint64>> results)
{
    const qint64 milliseconds = co_await NodePingTester::testHost(std::move(server));
    (*results)[nodeId] = milliseconds;
    if (callback) {
        callback(nodeId, milliseconds);
    }
}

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
    if (host.contains(QLatin1Char(':'))) {
        arguments << u"-6"_s;
    }
#if defined(Q_OS_WIN)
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
    return std::clamp<qint64>(qint64(std::ceil(value)), 1, 60000);
}

QCoro::Task<qint64> NodePingTester::testHost(QString host)
{
    const QString trimmed = host.trimmed();
    if (!isPingableHost(trimmed)) {
        co_return 0;
    }
    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    process->setProgram(u"ping"_s);
    process->setArguments(pingArguments(trimmed));
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(QIODevice::ReadOnly);
    const bool ended = co_await node_testing_detail::waitForProcessEnd(process.get(), kProcessWait);
    if (!ended) {
        // Left to end by itself (it stops at its own reply time-out); deleted once it has.
        QProcess *running = process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        co_return 0;
    }
    if (process->error() == QProcess::FailedToStart || process->exitStatus() != QProcess::NormalExit
        || process->exitCode() != 0) {
        co_return 0;
    }
    const QString output = QString::fromLocal8Bit(process->readAllStandardOutput()) + u"\n"_s
        + QString::fromLocal8Bit(process->readAllStandardError());
    co_return parsePingLatency(output);
}

QCoro::Task<std::map<qint64, qint64>> NodePingTester::test(std::vector<Node> nodes, Callback callback)
{
    auto results = std::make_shared<std::map<qint64, qint64>>();
    for (std::size_t start = 0; start < nodes.size(); start += kBatchSize) {
        const std::size_t end = std::min(nodes.size(), start + kBatchSize);
        std::vector<QCoro::Task<>> batch;
        batch.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
            batch.push_back(pingNode(nodes[i].id, nodes[i].server, callback, results));
        }
        for (QCoro::Task<> &ping : batch) {
            co_await std::move(ping);
        }
        if (end < nodes.size()) {
            // Pings that answer at once (hosts that cannot be pinged) must not hold the event loop through
            // thousands of nodes: one turn of it between batches.
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
    }
    // Every ping is done: nothing else writes the results, which are handed on without a copy (one of many
    // thousand entries took milliseconds on the event loop).
    co_return std::move(*results);
}

} // namespace vesk
