/*
 * Measures the real delay of nodes, and looks up one node's IP information, through a temporary
 * Mihomo process per run. test() cuts the nodes into batches, testRecovering() retries a batch in
 * halves when its core does not start, and testBatch() does the measuring. testBatch() and
 * lookupIPInfo() follow one order: reserve ports, build the plan, write the config, start the
 * core, poll until it answers, work, close the HTTP client, shut the core down. The last two steps
 * also run after a failure inside the try block. A delay of 0 stands for failure throughout.
 */
#include "client/features/nodes/testing/node_connectivity_tester.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/features/nodes/testing/node_probe_plan.h"
#include "client/features/nodes/testing/node_probe_queue.h"
#include "client/features/nodes/testing/probe_core.h"
#include "client/features/nodes/testing/probe_http.h"
#include "client/shared/json.h"
#include "client/shared/json_text.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUrl>

#include <QCoro/QCoroTimer>

#include <cmath>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {

namespace {

using node_testing_detail::HttpResult;
using node_testing_detail::HttpTimeouts;
using node_testing_detail::ProbeCore;
using node_testing_detail::ProbeHttpClient;

// The pauses alone add up to 50 x 100 ms = 5 s; time spent in unanswered requests comes on top.
constexpr int kReadinessRounds = 50;
constexpr auto kReadinessPause = 100ms;
constexpr auto kProbeConnectTimeout = 2s;
constexpr auto kStopWait = 2s;

// Checks only that the path names an existing file. Whether it can be run shows later, in
// core.start().
bool executableExists(const std::optional<QString> &path)
{
    return path && !path->isEmpty() && QFileInfo(*path).isFile();
}

// The path must arrive percent-encoded: a raw '?', '&' or '/' inside a proxy name or test URL
// would be read as part of the URL's own structure.
QUrl controllerUrl(quint16 port, const QString &encodedPathAndQuery)
{
    return QUrl(u"http://127.0.0.1:%1"_s.arg(port) + encodedPathAndQuery, QUrl::TolerantMode);
}

// Polls the controller until /version answers 200; MihomoStartException when the core ends first or
// never answers.
QCoro::Task<> waitUntilReady(
    ProbeHttpClient &http, quint16 port, const ProbeCore &core, bool withTail, const NodeIPLookupCut *cut = nullptr)
{
    std::optional<QString> lastError;
    const QUrl version = controllerUrl(port, u"/version"_s);
    for (int round = 0; round < kReadinessRounds; ++round) {
        // Looked at once per round, so a cut takes effect after the current request and pause at
        // the latest.
        if (cut && cut->isCut()) {
            throw MihomoStartException(u"IP lookup cut short: "_s + cut->reason());
        }
        // Asked before each request, so a core that has already exited is reported at once instead
        // of after all the remaining rounds. The exception type matters: testRecovering() halves
        // the batch only on MihomoStartException.
        if (const std::optional<int> exitCode = core.exitCode()) {
            const QStringList tail = withTail ? core.outputTail() : QStringList();
            throw MihomoStartException(tail.isEmpty()
                    ? u"真连接检测内核启动失败，退出码 "_s + QString::number(*exitCode)
                    : tail.join(QLatin1Char('\n')));
        }
        const HttpTimeouts timeouts { 1s, 1s, 1s, std::nullopt };
        const HttpResult answer = co_await http.get(version, timeouts);
        if (answer.status == 200) {
            co_return;
        }
        // Keeps the error of the last request that got no HTTP status, for the final message. An
        // answer with another status leaves the earlier error in place.
        if (!answer.status) {
            lastError = answer.error;
        }
        co_await QCoro::sleepFor(kReadinessPause);
    }
    const QStringList tail = withTail ? core.outputTail() : QStringList();
    throw MihomoStartException(
        tail.isEmpty() ? u"真连接检测内核未就绪: "_s + lastError.value_or(u"null"_s) : tail.join(QLatin1Char('\n')));
}

// The delay of one probe proxy; 0 for any failure.
QCoro::Task<qint64> measureDelay(ProbeHttpClient &http, quint16 port, const QString &proxyName, const QString &testUrl,
    std::chrono::milliseconds timeout)
{
    // Both values are encoded on their own, so that a '/' in the proxy name or an '&' in the test
    // URL stays inside its segment or parameter.
    const QString path = u"/proxies/"_s + QString::fromLatin1(QUrl::toPercentEncoding(proxyName)) + u"/delay?url="_s
        + QString::fromLatin1(QUrl::toPercentEncoding(testUrl)) + u"&timeout="_s + QString::number(timeout.count());
    // The second limit is one second longer than the timeout given to the core: with 8000 ms the
    // core is told 8000 and the client allows 9000, which leaves the core time to report its own
    // time-out.
    const HttpTimeouts timeouts { timeout, timeout + 1s, timeout, std::nullopt };
    const QUrl url = controllerUrl(port, path);
    const HttpResult answer = co_await http.get(url, timeouts);
    if (answer.status != 200) {
        co_return 0;
    }
    // A body that does not parse becomes a discarded value, which is not an object and so ends as
    // 0 just below.
    const Json body = tryParseJsonText(std::string_view(answer.body.constData(), std::size_t(answer.body.size())))
                          .value_or(Json(Json::value_t::discarded));
    if (!body.is_object()) {
        co_return 0;
    }
    const auto delay = body.find("delay");
    if (delay == body.end() || !delay->is_number()) {
        co_return 0;
    }
    // Zero, negative and non-finite numbers all turn into 0, because callers read anything above 0
    // as a working node.
    const double value = delay->get<double>();
    co_return std::isfinite(value) && value > 0 ? jsonIntegerPart(*delay) : 0;
}

using ProbeTarget = std::pair<qint64, QString>;

// Measures one probe proxy and reports it. Takes copies (and references to objects of the batch that
// outlive the whole queue): the function object that started it may be gone while it is suspended.
QCoro::Task<> measureInto(ProbeHttpClient &http, quint16 port, ProbeTarget target, QString testUrl,
    std::chrono::milliseconds timeout, std::shared_ptr<std::map<qint64, qint64>> results,
    const NodeConnectivityTester::Callback &callback)
{
    // `http` and `callback` live in testBatch()'s frame, which waits for the whole queue. The
    // result is stored before the callback runs, so the map already holds it by then.
    const qint64 milliseconds = co_await measureDelay(http, port, target.second, testUrl, timeout);
    (*results)[target.first] = milliseconds;
    if (callback) {
        callback(target.first, milliseconds);
    }
}

} // namespace

// Both sizes are raised to at least 1. A batch size of 0 would keep the loop in test() at the same
// start index for ever.
NodeConnectivityTester::NodeConnectivityTester(std::optional<QString> executablePath, QString testUrl,
    std::chrono::milliseconds timeout, int concurrency, std::size_t batchSize,
    std::shared_ptr<NodeIPBrowserService> ipBrowser)
    : m_executablePath(std::move(executablePath))
    , m_testUrl(std::move(testUrl))
    , m_timeout(timeout)
    , m_concurrency(std::max(1, concurrency))
    , m_batchSize(std::max<std::size_t>(1, batchSize))
    , m_ipBrowser(std::move(ipBrowser))
{ }

// Listening on port 0 lets the system pick a free port. The socket is closed again because the
// core has to listen on that same port itself.
quint16 NodeConnectivityTester::reservePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        throw AppException(u"Could not reserve a local port: "_s + server.errorString());
    }
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QString NodeConnectivityTester::newSecret()
{
    // The length must stay a multiple of 4, since the buffer starts uninitialized and is filled as
    // whole 32-bit words: 24 / 4 = 6 words. Being a multiple of 3 too, it encodes to 24 / 3 x 4 =
    // 32 characters.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(
        reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / int(sizeof(quint32)));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QCoro::Task<std::map<qint64, qint64>> NodeConnectivityTester::test(std::vector<Node> nodes, Callback callback)
{
    std::map<qint64, qint64> results;
    // Comes before the executable check, so an empty list succeeds even without a core.
    if (nodes.empty()) {
        co_return results;
    }
    if (!executableExists(m_executablePath)) {
        throw MihomoUnavailableException(u"未找到 Mihomo 内核，无法执行真连接检测。"_s);
    }
    // With 120 nodes and a batch size of 50 the batches start at 0, 50 and 100, and std::min trims
    // the last to 20.
    for (std::size_t start = 0; start < nodes.size(); start += m_batchSize) {
        const auto first = nodes.begin() + std::ptrdiff_t(start);
        const std::vector<Node> batch(first, first + std::ptrdiff_t(std::min(m_batchSize, nodes.size() - start)));
        const std::map<qint64, qint64> batchResults = co_await testRecovering(batch, callback);
        // insert() keeps an entry that already exists: if an id occurs in two batches, the map
        // holds the first result although the callback hears both.
        results.insert(batchResults.begin(), batchResults.end());
    }
    co_return results;
}

// The references stay valid because each caller awaits this task while its own frame holds the
// vectors and the callback.
QCoro::Task<std::map<qint64, qint64>> NodeConnectivityTester::testRecovering(
    const std::vector<Node> &batch, const Callback &callback)
{
    try {
        // testBatch() takes its arguments by value; copies are handed over because the batch and
        // the callback are needed again if the core does not start.
        std::vector<Node> nodes = batch;
        Callback reporter = callback;
        std::map<qint64, qint64> results = co_await testBatch(std::move(nodes), std::move(reporter));
        co_return results;
    } catch (const MihomoStartException &) {
        // The core did not start with this batch: go on below. Any other failure ends the test.
    }
    // Ends the recursion: a single node whose core does not start is the one to blame and gets 0.
    // From two nodes up, both halves are non-empty, for example 5 splits into 2 and 3. One bad
    // node among 50 stands alone after at most six halvings.
    if (batch.size() == 1) {
        if (callback) {
            callback(batch.front().id, 0);
        }
        co_return std::map<qint64, qint64> { { batch.front().id, 0 } };
    }
    // Halving isolates the nodes the core refuses; every other node still gets measured.
    const auto middle = batch.begin() + std::ptrdiff_t(batch.size() / 2);
    const std::vector<Node> firstHalf(batch.begin(), middle);
    const std::vector<Node> rest(middle, batch.end());
    std::map<qint64, qint64> results = co_await testRecovering(firstHalf, callback);
    const std::map<qint64, qint64> restResults = co_await testRecovering(rest, callback);
    results.insert(restResults.begin(), restResults.end());
    co_return results;
}

QCoro::Task<std::map<qint64, qint64>> NodeConnectivityTester::testBatch(std::vector<Node> batch, Callback callback)
{
    const quint16 port = reservePort();
    const QString secret = newSecret();
    const NodeProbePlan plan = buildNodeProbePlan(batch, port, secret);
    auto results = std::make_shared<std::map<qint64, qint64>>();
    for (const qint64 id : plan.invalidNodeIds) {
        (*results)[id] = 0;
    }
    // Called only once the core is ready, or when no core is needed. Reported earlier, these nodes
    // would be heard again when a failed start sends the halves through testBatch() anew.
    const auto reportInvalid = [&plan, &callback] {
        if (callback) {
            for (const qint64 id : plan.invalidNodeIds) {
                callback(id, 0);
            }
        }
    };
    if (plan.proxyNames.empty()) {
        reportInvalid();
        std::map<qint64, qint64> collected = *results;
        co_return collected;
    }

    ProbeCore core(u"vesk-node-probe-"_s, true);
    ProbeHttpClient http(secret, m_concurrency, kProbeConnectTimeout);
    // C++ does not allow co_await inside a catch handler, so the exception is kept here, the core
    // is shut down below, and only then is it thrown again.
    std::exception_ptr failure;
    try {
        core.writeConfig(plan.config);
        QString executable = m_executablePath.value_or(QString());
        co_await core.start(std::move(executable));
        co_await waitUntilReady(http, port, core, true);
        reportInvalid();
        const QString testUrl = m_testUrl;
        const auto timeout = m_timeout;
        // This lambda is no coroutine itself: it passes everything on to measureInto(), so a
        // suspended measurement does not depend on the lambda's captures.
        std::function<QCoro::Task<>(const ProbeTarget &)> measure
            = [&http, port, testUrl, timeout, results, &callback](const ProbeTarget &target) {
                  return measureInto(http, port, target, testUrl, timeout, results, callback);
              };
        std::vector<ProbeTarget> proxies = plan.proxyNames;
        co_await forEachNodeProbe(std::move(proxies), std::move(measure));
    } catch (...) {
        failure = std::current_exception();
    }
    http.close();
    co_await core.shutDown();
    if (failure) {
        std::rethrow_exception(failure);
    }
    std::map<qint64, qint64> collected = *results;
    co_return collected;
}

QCoro::Task<std::optional<NodeIPBrowserResult>> NodeConnectivityTester::lookupIPInfo(Node node)
{
    if (!executableExists(m_executablePath) || !m_ipBrowser) {
        co_return std::nullopt;
    }
    const quint16 controllerPort = reservePort();
    quint16 browserPort = reservePort();
    // The first port is already released when the second is reserved, so the system may hand out
    // the same number twice. The core needs two different ones, for its controller and for the
    // browser's listener.
    while (browserPort == controllerPort) {
        browserPort = reservePort();
    }
    const QString password = newSecret();
    const QString secret = newSecret();
    const NodeProbePlan plan = buildNodeProbePlan({ node }, controllerPort, secret, browserPort, password);
    if (plan.proxyNames.empty()) {
        co_return std::nullopt;
    }

    // A copy of its own keeps the service alive while this coroutine is suspended.
    const std::shared_ptr<NodeIPBrowserService> browser = m_ipBrowser;
    // N.B. declared before the core: it says the clean-up is done only after the folder is gone.
    std::optional<NodeIPLookups::Lookup> lookup = browser->lookups().begin();
    if (!lookup) {
        co_return std::nullopt; // the app is shutting down
    }
    const std::shared_ptr<NodeIPLookupCut> cut = lookup->cut();
    ProbeCore core(u"vesk-ip-probe-"_s, false);
    // The browser's only way out is this core: when it ends, so does the lookup.
    core.setEndedHandler([weak = std::weak_ptr<NodeIPLookupCut>(cut)] {
        if (const auto live = weak.lock()) {
            live->cut(u"the probe core ended"_s);
        }
    });
    ProbeHttpClient http(secret, 1, kProbeConnectTimeout);
    std::unique_ptr<NodeIPBrowserRelay> relay;
    std::optional<NodeIPBrowserResult> result;
    try {
        core.writeConfig(plan.config);
        QString executable = m_executablePath.value_or(QString());
        co_await core.start(std::move(executable));
        // Takes no output tail, and passes the cut so that a cancelled lookup also stops waiting
        // for the core.
        co_await waitUntilReady(http, controllerPort, core, false, cut.get());
        QString relayPassword = password;
        relay = co_await browser->startRelay(std::move(relayPassword), browserPort);
        NodeIPBrowserProxy proxy = relay->browserProxy();
        // Hands the same cut to the browser, so a core that ends during the lookup stops that as
        // well.
        proxy.cut = cut;
        result = co_await browser->lookup(std::move(proxy));
    } catch (...) {
        // Whatever failed, the caller just gets no result; the clean-up below still runs.
        result.reset();
    }
    // Users of the core go first: the HTTP client, then the relay that leads to the core's
    // listener, then the core.
    http.close();
    if (relay) {
        relay->close();
    }
    co_await core.shutDown();
    co_return result;
}

} // namespace vesk
