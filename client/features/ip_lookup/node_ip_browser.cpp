/*
 * Looks up a node's IP verdict in a headless Chromium whose traffic goes through the relay.
 * lookup() queues lookupProper(), which starts the browser on a temporary profile and tries the
 * sites in order. readPage() opens a tab through openView(), then polls evaluate() until a verdict
 * or a bot check shows or time runs out. Failures while the browser starts or reads end as an
 * empty result, not as an exception. A cut, shared between the caller and the running lookup,
 * stops the work early and voids whatever was found.
 */
#include "client/features/ip_lookup/node_ip_browser.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/features/ip_lookup/ip_lookup_sites.h"
#include "client/features/ip_lookup/ip_verdict.h"
#include "client/features/ip_lookup/loopback_ip_browser_proxy.h"
#include "client/features/nodes/testing/probe_folders.h"
#include "client/shared/json_text.h"

#include <QDir>
#include <QTemporaryDir>

#include <QCoro/QCoroTimer>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

namespace {

using Clock = std::chrono::steady_clock;
using Result = std::optional<NodeIPBrowserResult>;

// Values the page script gives are a few short texts.
constexpr JsonLimits kPageValueLimits { 8, 64 * 1024 };

// The result is never below 1 ms, so a call made after the deadline gets a short wait and not a
// zero or negative one.
std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    return std::max(
        std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Every request of a page passes the request stage untouched; the relay's proxy challenge is answered with
// this lookup's credentials, any site's own challenge is declined.
DevToolsPipe::EventHandler requestHandler(DevToolsPipe *pipe, NodeIPBrowserProxy proxy)
{
    // The handler keeps the bare pipe pointer, so it must not run once the pipe is gone.
    return [pipe, user = toUtf8(proxy.browserUser), password = toUtf8(proxy.browserPassword)](
               const std::string &method, const Json &params, const std::string &sessionId) {
        const Json requestId = params.value("requestId", Json());
        if (!requestId.is_string()) {
            return;
        }
        if (method == "Fetch.requestPaused") {
            // A paused request waits until it is continued, so without this reply the page would
            // never load.
            pipe->send("Fetch.continueRequest", Json { { "requestId", requestId } }, sessionId);
        } else if (method == "Fetch.authRequired") {
            const Json challenge = params.value("authChallenge", Json::object());
            const bool proxyChallenge = challenge.is_object() && challenge.value("source", std::string()) == "Proxy";
            Json response = proxyChallenge
                ? Json { { "response", "ProvideCredentials" }, { "username", user }, { "password", password } }
                : Json { { "response", "CancelAuth" } };
            pipe->send("Fetch.continueWithAuth",
                Json { { "requestId", requestId }, { "authChallengeResponse", response } }, sessionId);
        }
    };
}

// Opens a view on the site's page: its target id and session.
QCoro::Task<std::pair<std::string, std::string>> openView(
    DevToolsPipe *pipe, IPInfoSite site, Clock::time_point deadline)
{
    // The tab starts blank because request handling must be on before the site loads; otherwise
    // the relay's 407 would find no handler to answer it. The three calls share one deadline: of
    // 10 seconds, 4 spent here leave 6 for the other two.
    auto create = pipe->call("Target.createTarget", Json { { "url", "about:blank" } }, {}, remaining(deadline));
    const std::optional<Json> created = co_await std::move(create);
    if (!created || !created->value("targetId", Json()).is_string()) {
        throw AppException(u"The browser opened no view"_s);
    }
    const std::string targetId = created->value("targetId", std::string());
    auto attach = pipe->call(
        "Target.attachToTarget", Json { { "targetId", targetId }, { "flatten", true } }, {}, remaining(deadline));
    const std::optional<Json> attached = co_await std::move(attach);
    if (!attached || !attached->value("sessionId", Json()).is_string()) {
        pipe->send("Target.closeTarget", Json { { "targetId", targetId } });
        throw AppException(u"The browser's view did not attach"_s);
    }
    const std::string sessionId = attached->value("sessionId", std::string());
    Json fetch { { "handleAuthRequests", true }, { "patterns", Json::array({ Json { { "urlPattern", "*" } } }) } };
    auto enable = pipe->call("Fetch.enable", fetch, sessionId, remaining(deadline));
    const std::optional<Json> enabled = co_await std::move(enable);
    if (!enabled) {
        pipe->send("Target.closeTarget", Json { { "targetId", targetId } });
        throw AppException(u"The browser's view refused request handling"_s);
    }
    // The page loads on its own; polling sees it once it is there.
    pipe->send("Page.navigate", Json { { "url", toUtf8(u"https://"_s + site.host + u"/"_s) } }, sessionId);
    co_return std::make_pair(targetId, sessionId);
}

// One evaluation of the page script: its decoded value (null when there is none yet).
QCoro::Task<Json> evaluate(
    DevToolsPipe *pipe, std::string sessionId, std::string script, std::chrono::milliseconds timeout)
{
    Json params { { "expression", script }, { "returnByValue", true } };
    auto call = pipe->call("Runtime.evaluate", params, sessionId, timeout);
    const std::optional<Json> answer = co_await std::move(call);
    // An empty answer and a script error both count as nothing yet, so the caller keeps polling.
    if (!answer || answer->contains("exceptionDetails")) {
        co_return Json();
    }
    // Runtime.evaluate nests the data in result.value; an undefined result has no value field and
    // reads as null.
    const Json value = answer->value("result", Json::object()).value("value", Json());
    if (!value.is_string()) {
        co_return value;
    }
    // The script hands over JSON as text, so that text is parsed here, within kPageValueLimits;
    // text that does not parse becomes null.
    const std::optional<Json> decoded = tryParseJsonText(value.get<std::string>(), kPageValueLimits);
    co_return decoded.value_or(Json());
}

QCoro::Task<Result> readPage(
    DevToolsPipe *pipe, IPInfoSite site, NodeIPBrowserProxy proxy, NodeIPBrowserTimings timings)
{
    std::string targetId;
    std::string sessionId;
    try {
        auto open = openView(pipe, site, Clock::now() + timings.startTimeout);
        const std::pair<std::string, std::string> view = co_await std::move(open);
        targetId = view.first;
        sessionId = view.second;
    } catch (...) {
        // A site that cannot be opened gives no result, and lookupProper() goes on to the next.
        co_return std::nullopt;
    }
    Result result;
    try {
        const std::string script = toUtf8(pageScript(site));
        // Polling time starts once the view is open, so a slow start does not eat into it. The
        // deadline is checked between rounds, so the last round may run past it.
        const Clock::time_point deadline = Clock::now() + timings.pollDeadline;
        while (Clock::now() < deadline) {
            auto pause = QCoro::sleepFor(timings.pollInterval);
            co_await std::move(pause);
            auto evaluation = evaluate(pipe, sessionId, script, timings.scriptTimeout);
            const Json value = co_await std::move(evaluation);
            // A bot check ends the polling with no result, so the next site gets its turn without
            // waiting for the deadline.
            if (value.is_object() && value.value("challenge", Json()) == Json(true)) {
                ConnectionLog::instance().record(u"INFO"_s, u"ip_lookup"_s, site.source + u" shows a bot check"_s);
                break;
            }
            const Result verdict = resultFromPage(value, site.source);
            // A verdict counts only when the page really came through the node.
            if (verdict && proxy.wasRelayed && proxy.wasRelayed(site.host)) {
                result = verdict;
                break;
            }
        }
    } catch (...) {
        result.reset();
    }
    // A co_await cannot stand in a catch handler, so the tab is closed here for success and
    // failure alike. An error while closing is dropped, as it must not cost a verdict already
    // read.
    if (!pipe->isClosed()) {
        try {
            auto close
                = pipe->call("Target.closeTarget", Json { { "targetId", targetId } }, {}, timings.disposeTimeout);
            co_await std::move(close);
        } catch (...) { }
    }
    co_return result;
}

QStringList browserArguments(const QString &profile, quint16 proxyPort, const QStringList &extra)
{
    // The bypass entry takes away Chromium's built-in exemption of loopback addresses, so those
    // requests go to the proxy too. The WebRTC policy keeps that feature from sending UDP past the
    // proxy, which could show the machine's own address in place of the node's.
    QStringList arguments { u"--headless"_s, u"--user-data-dir="_s + profile,
        u"--proxy-server=http://127.0.0.1:"_s + QString::number(proxyPort), u"--proxy-bypass-list=<-loopback>"_s,
        u"--force-webrtc-ip-handling-policy=disable_non_proxied_udp"_s, u"--no-first-run"_s,
        u"--no-default-browser-check"_s, u"--disable-background-networking"_s, u"--disable-component-update"_s,
        u"--disable-sync"_s, u"--disable-extensions"_s, u"--disable-gpu"_s, u"--mute-audio"_s };
#ifndef _WIN32
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) {
        arguments << u"--no-sandbox"_s;
    }
#endif
    arguments << extra << u"about:blank"_s;
    return arguments;
}

QCoro::Task<Result> lookupProper(
    std::shared_ptr<const HeadlessBrowserLocator> locator, NodeIPBrowserTimings timings, NodeIPBrowserProxy proxy)
{
    const std::optional<QString> executable = locator->executable();
    if (!executable) {
        ConnectionLog::instance().record(u"WARNING"_s, u"ip_lookup"_s, u"No headless browser is installed"_s);
        co_return std::nullopt;
    }
    const std::shared_ptr<NodeIPLookupCut> cut = proxy.cut;
    // The lookup may have been cut while it waited in the queue; then no browser is started.
    if (cut && cut->isCut()) {
        co_return std::nullopt;
    }
    // Declared before the browser and so destroyed after it: the profile is removed only once the
    // browser object is gone.
    QTemporaryDir folder(probeFolderTemplate(u"vesk-ip-browser-"_s));
    if (!folder.isValid()) {
        co_return std::nullopt;
    }
    Result result;
    std::unique_ptr<HeadlessBrowser> browser;
    try {
        const QStringList arguments = browserArguments(folder.path(), proxy.port, locator->extraArguments());
        auto launch = HeadlessBrowser::launch(*executable, arguments, folder.path(), timings.createTimeout, cut);
        browser = co_await std::move(launch);
        DevToolsPipe *pipe = &browser->devTools();
        // Set before the first view opens, because openView() turns on request pausing and the
        // handler must be there to continue the requests.
        pipe->setEventHandler(requestHandler(pipe, proxy));
        for (const IPInfoSite &site : ipInfoSites()) {
            if (cut && cut->isCut()) {
                break;
            }
            auto read = readPage(pipe, site, proxy, timings);
            result = co_await std::move(read);
            if (result) {
                break;
            }
        }
    } catch (const std::exception &error) {
        // A cut lookup's browser was killed for it: that, not the closed pipe, is the reason (below).
        if (!cut || !cut->isCut()) {
            ConnectionLog::instance().record(
                u"WARNING"_s, u"ip_lookup"_s, u"IP lookup failed: "_s + QString::fromUtf8(error.what()));
        }
        result.reset();
    } catch (...) {
        result.reset();
    }
    // A cut wins even over a verdict that was already read.
    if (cut && cut->isCut()) {
        ConnectionLog::instance().record(u"INFO"_s, u"ip_lookup"_s, u"IP lookup cut short: "_s + cut->reason());
        result.reset();
    }
    // Disposal stands after the handlers because they cannot hold a co_await; here it also covers
    // a lookup that failed or was cut.
    if (browser) {
        auto dispose = browser->dispose(timings.disposeTimeout);
        co_await std::move(dispose);
        browser.reset();
    }
    // QTemporaryDir removes the profile with its content; errors are ignored.
    co_return result;
}

} // namespace

NodeIPBrowser::NodeIPBrowser(std::shared_ptr<const HeadlessBrowserLocator> locator, NodeIPBrowserTimings timings)
    : m_locator(std::move(locator))
    , m_timings(timings)
{ }

QCoro::Task<std::unique_ptr<NodeIPBrowserRelay>> NodeIPBrowser::startRelay(QString password, quint16 upstreamPort)
{
    // There is nothing to wait for here; an AppException from start() is stored in the task and
    // reaches whoever awaits it.
    std::unique_ptr<NodeIPBrowserRelay> relay = LoopbackIPBrowserProxy::start(password, upstreamPort);
    co_return relay;
}

QCoro::Task<std::optional<NodeIPBrowserResult>> NodeIPBrowser::lookup(NodeIPBrowserProxy proxy)
{
    // A lookup of its own when the connection tester did not make one: the shutdown waits for it all the same.
    std::optional<NodeIPLookups::Lookup> own = proxy.cut ? std::nullopt : lookups().begin();
    // The own handle stays in this coroutine's frame until the result is back, so the lookup
    // remains registered for that whole time. When begin() gives none, nothing is started.
    if (!proxy.cut) {
        if (!own) {
            co_return std::nullopt;
        }
        proxy.cut = own->cut();
    }
    // Captures copies and not this, so the queued work does not depend on the object.
    // lookupProper() takes its arguments by value, so its coroutine does not depend on this
    // function object either.
    std::function<QCoro::Task<Result>()> operation
        = [locator = m_locator, timings = m_timings, proxy] { return lookupProper(locator, timings, proxy); };
    SharedFuture<Result> queued = m_queue.enqueue<Result>(std::move(operation));
    auto wait = queued.wait();
    Result result = co_await std::move(wait);
    co_return result;
}

} // namespace vesk::ip_lookup
