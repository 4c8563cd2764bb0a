/*
 * Answers the HTTP requests made to the core's controller and hands the work to Core, its
 * outbounds and its traffic book. A request first passes the secret check, then handle() splits
 * the path into decoded segments and picks the endpoint by their number and text. Delay tests ask
 * the outbounds for a plan, either sleep for its fixed delay or time a TCP connection, and write
 * the result back with recordDelay(), where 0 stands for failure. Handlers run on worker threads,
 * and their waits watch the core's stop signal. The order of calls is bind(), start(), stop(), and
 * the destructor stops as well.
 */
#include "tools/standin-core/controller.h"

#include "tools/standin-core/core.h"
#include "tools/standin-core/log.h"
#include "tools/standin-core/socket_util.h"
#include "tools/standin-core/text_util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <memory>

namespace vesk::standin {

namespace {

using namespace std::chrono_literals;

// Ten minutes. The limit also keeps the value far inside the range of int, which the cast in
// delayTimeout() relies on.
constexpr int kMaxDelayTimeoutMs = 600000;
// Counted per group request: two group tests running together may have 32 connects open.
constexpr std::size_t kMeasuredAtOnce = 16;

void sendJson(httplib::Response &response, int status, const Json &body)
{
    response.status = status;
    // Names come from the configuration; replace rather than fail on text that is not UTF-8.
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

// The error replies share one shape, such as {"message":"Unauthorized"}, so a client finds the
// reason under the same key whichever endpoint failed.
void sendMessage(httplib::Response &response, int status, const std::string &message)
{
    sendJson(response, status, Json { { "message", message } });
}

void sendNoContent(httplib::Response &response)
{
    response.status = 204;
}

// The delay tests' "url" and "timeout" query values; none (after a 400 reply) when either is missing or bad.
std::optional<int> delayTimeout(const httplib::Request &request, httplib::Response &response)
{
    // A missing parameter reads as an empty string, so an absent url and a blank one are refused
    // alike. A timeout of 600000 passes; 0 and 600001 do not. The reply is already set when this
    // fails, so callers simply return.
    const auto timeout = parseInteger(request.get_param_value("timeout"));
    if (trim(request.get_param_value("url")).empty() || !timeout || *timeout <= 0 || *timeout > kMaxDelayTimeoutMs) {
        sendMessage(response, 400, "Body invalid: \"url\" and a positive \"timeout\" in milliseconds are required");
        return std::nullopt;
    }
    return static_cast<int>(*timeout);
}

// How a measured delay test went: the connect time in milliseconds (at least 1), or why there is none.
struct Measured {
    // Empty means failure. Only then does timedOut matter: it chooses between a 504 and a 503
    // reply.
    std::optional<int> delay;
    bool timedOut = false;
};

// The one network step of a delay test: a TCP connection to host:port within `timeout`, timed from the lookup
// on, closed at once. Kept to the socket helpers so that it ports with them.
Measured tcpConnectTime(const std::string &host, int port, std::chrono::milliseconds timeout, int stopFd)
{
    // An unusable target fails here without any dialling and without counting as a time-out. A
    // test URL that could not be read ends here too, as an empty host.
    if (host.empty() || port < 1 || port > 65535) {
        return {};
    }
    // The steady clock keeps a change of the system time out of the result.
    const auto begin = std::chrono::steady_clock::now();
    const DialOutcome outcome = dialTcp(host, port, timeout, stopFd);
    const auto elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // A connection that came too late is a failure too. With a limit of 1000 ms, success at
    // exactly 1000 still counts, success at 1001 is a time-out, and a failure at 1000 is also a
    // time-out. The error text covers a dial that gave up on time while the truncated count still
    // reads 999.
    if (!outcome.fd || elapsed > timeout) {
        return { std::nullopt, elapsed >= timeout || outcome.error.ends_with("i/o timeout") };
    }
    // The count is truncated, so a local connect of 0.4 ms reads 0. It is raised to 1 because 0
    // means failure to everything that uses the delay.
    return { std::max(1, static_cast<int>(elapsed.count())), false };
}

// Host and port of a test URL ("http://host[:port]/..."), for outbounds that go straight to it.
std::optional<HostPort> urlHostPort(const std::string &url)
{
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return std::nullopt;
    }
    const std::string scheme = toLower(url.substr(0, schemeEnd));
    std::string authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    // A port written in the URL is accepted under any scheme; only the default below depends on
    // http or https.
    if (const auto explicitPort = splitHostPort(authority)) {
        return explicitPort;
    }
    const int port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    if (port == 0 || authority.empty()) {
        return std::nullopt;
    }
    // Takes "[::1]" to "::1". Two different end characters mean at least two characters, so the
    // length cannot underflow.
    if (authority.front() == '[' && authority.back() == ']') {
        authority = authority.substr(1, authority.size() - 2);
    }
    return HostPort { authority, port };
}

// A measured test of one outbound's plan: its server, or for DIRECT the test URL's host.
Measured measurePlan(const Outbounds::DelayPlan &plan, const std::string &url, int timeoutMs, int stopFd)
{
    HostPort target { plan.server, plan.port };
    if (plan.direct) {
        // A URL without a usable host becomes an empty target, which tcpConnectTime() reports as a
        // plain failure.
        target = urlHostPort(url).value_or(HostPort {});
    }
    return tcpConnectTime(target.host, target.port, std::chrono::milliseconds(timeoutMs), stopFd);
}

} // namespace

// Sets the server up completely before any thread runs. The core must outlive this object, since
// the handlers keep using the reference.
Controller::Controller(Core &core)
    : m_core(core)
    , m_server(core.stopping())
{
    // A worker stays with one connection until it closes, and a traffic stream holds its worker
    // throughout. So 32 is also the number of clients served at once; further ones queue. The
    // server takes ownership of the pool.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The library's default is SO_REUSEPORT, which would let a second core share the port silently; a core
    // must fail to bind a port that is in use, and may rebind one whose old connections are closing.
    m_server.set_socket_options([](socket_t socket) { setListenOptions(socket); });
    // Short, so that an idle client gives its worker back after two seconds.
    m_server.set_keep_alive_timeout(2);
    m_server.set_read_timeout(10);
    m_server.set_payload_max_length(4 * 1024 * 1024);
    // Runs before routing, so an endpoint never sees a request that fails the check. The secret is
    // read afresh for each request, so the check follows what the core holds at that moment. An
    // empty secret turns the check off; otherwise the whole header must match, for example "Bearer
    // abc" for the secret "abc".
    m_server.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
        const std::string secret = m_core.secret();
        if (secret.empty()
            || constantTimeEquals(request.get_header_value("Authorization"), std::string("Bearer ") + secret)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        sendMessage(response, 401, "Unauthorized");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Whatever a handler throws becomes a 500 reply. Something not derived from std::exception has
    // no text to offer and keeps the general message.
    m_server.set_exception_handler([](const httplib::Request &, httplib::Response &response, std::exception_ptr error) {
        std::string text = "internal error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &exception) {
            text = exception.what();
        } catch (...) { }
        sendMessage(response, 500, text);
    });
    const auto handler
        = [this](const httplib::Request &request, httplib::Response &response) { handle(request, response); };
    // The same handler takes every path of these methods; handle() does the routing, since it must
    // split the path before decoding it.
    m_server.Get(".*", handler);
    m_server.Put(".*", handler);
    m_server.Patch(".*", handler);
    m_server.Delete(".*", handler);
    m_server.Post(".*", handler);
}

// Destroying a std::thread that is still joinable would end the program, so the thread is joined
// here at the latest.
Controller::~Controller()
{
    stop();
}

int Controller::bind(const HostPort &address)
{
    // The server library does not report why a bind failed; a first bind of our own tells the reason.
    ListenOutcome probe = listenTcp(address.host, address.port);
    if (probe.error != 0) {
        return probe.error;
    }
    // The probe must let go of the port first, or it would itself block the server's bind. The
    // library returns only a bool, so a failure after a good probe is reported as an address in
    // use.
    probe.fd.reset();
    return m_server.bind_to_port(address.host, address.port) ? 0 : EADDRINUSE;
}

// Needs a bind() that returned 0. The wait below gives up after 5000 rounds of 1 ms, at least five
// seconds, and the caller is not told which way it ended.
void Controller::start()
{
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // The server ignores a stop that comes before its loop runs; wait for the loop so a stop right after the
    // readiness line is never lost.
    for (int i = 0; i < 5000 && !m_server.is_running(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
}

// May be called twice: after the join the thread is no longer joinable. Set the core's stop signal
// first, since it is what cuts running handlers short; without it the join can last as long as the
// longest delay test.
void Controller::stop()
{
    m_server.stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void Controller::handle(const httplib::Request &request, httplib::Response &response)
{
    // Taken from the raw target, because the library's own path is already decoded. Splitting
    // first keeps an encoded slash inside a name: "/proxies/a%2Fb" gives "proxies" and "a/b".
    // Empty parts are dropped, so "/proxies/" equals "/proxies".
    const std::string rawPath = request.target.substr(0, request.target.find('?'));
    std::vector<std::string> segments;
    for (const std::string &part : split(rawPath, '/')) {
        if (part.empty()) {
            continue;
        }
        const auto decoded = percentDecode(part);
        if (!decoded) {
            sendMessage(response, 400, "invalid percent-encoding in the path");
            return;
        }
        segments.push_back(*decoded);
    }
    const std::string &method = request.method;
    // A null pointer in the pattern matches any segment, so { "proxies", nullptr, "delay" }
    // accepts "/proxies/X/delay" and leaves the name in segments[1]. The sizes are compared first
    // because std::equal reads as many segments as the pattern has.
    const auto is = [&](std::initializer_list<const char *> expected) {
        return segments.size() == expected.size()
            && std::equal(expected.begin(), expected.end(), segments.begin(),
                [](const char *want, const std::string &got) { return want == nullptr || got == want; });
    };
    // Sends the 405 itself, so callers do nothing more on false. A known path with a wrong method
    // thus differs from an unknown path, which gets 404.
    const auto allow = [&](std::initializer_list<const char *> methods) {
        if (std::find_if(methods.begin(), methods.end(), [&](const char *m) { return method == m; }) != methods.end()) {
            return true;
        }
        sendMessage(response, 405, "method not allowed");
        return false;
    };

    Outbounds &outbounds = m_core.outbounds();
    TrafficBook &traffic = m_core.traffic();
    if (segments.empty()) {
        if (allow({ "GET" })) {
            sendJson(response, 200, Json { { "hello", "standin-core" } });
        }
    } else if (is({ "version" })) {
        if (allow({ "GET" })) {
            sendJson(response, 200, Json { { "meta", true }, { "version", m_core.behaviour().version } });
        }
    } else if (is({ "configs" })) {
        if (allow({ "GET", "PUT" })) {
            handleConfigs(request, response);
        }
    } else if (is({ "proxies" })) {
        if (allow({ "GET" })) {
            sendJson(response, 200, outbounds.proxiesJson());
        }
    } else if (is({ "proxies", nullptr })) {
        if (!allow({ "GET", "PUT" })) {
            return;
        }
        if (method == "PUT") {
            handleSelect(segments[1], request, response);
        } else if (const auto proxy = outbounds.proxyJson(segments[1])) {
            sendJson(response, 200, *proxy);
        } else {
            sendMessage(response, 404, "resource not found");
        }
    } else if (is({ "proxies", nullptr, "delay" })) {
        if (allow({ "GET" })) {
            handleProxyDelay(segments[1], request, response);
        }
    } else if (is({ "group", nullptr, "delay" })) {
        if (allow({ "GET" })) {
            handleGroupDelay(segments[1], request, response);
        }
    } else if (is({ "connections" })) {
        if (!allow({ "GET", "DELETE" })) {
            return;
        }
        if (method == "GET") {
            sendJson(response, 200, traffic.connectionsJson());
        } else {
            traffic.closeAll();
            sendNoContent(response);
        }
    } else if (is({ "connections", nullptr })) {
        if (allow({ "DELETE" })) {
            traffic.close(segments[1]); // an id that is already gone is not an error
            sendNoContent(response);
        }
    } else if (is({ "traffic" })) {
        if (allow({ "GET" })) {
            handleTraffic(response);
        }
    } else if (is({ "rules" })) {
        if (allow({ "GET" })) {
            sendJson(response, 200, m_core.rulesJson());
        }
    } else {
        sendMessage(response, 404, "resource not found");
    }
}

// For PUT, an empty body, {} and {"path":null} all reach reload() with an empty path.
void Controller::handleConfigs(const httplib::Request &request, httplib::Response &response)
{
    if (request.method == "GET") {
        sendJson(response, 200, m_core.runningConfigJson());
        return;
    }
    Json body = Json::object();
    if (!trim(request.body).empty()) {
        try {
            body = Json::parse(request.body);
        } catch (const Json::parse_error &) {
            sendMessage(response, 400, "Body invalid");
            return;
        }
        if (!body.is_object()) {
            sendMessage(response, 400, "Body invalid");
            return;
        }
    }
    std::optional<std::string> error;
    // This iterator points into body, so body must not be changed after this line.
    const auto path = body.find("path");
    // Checked before the path, so a body holding both is refused and nothing is reloaded.
    if (body.contains("payload")) {
        error = "reloading from \"payload\" is not supported by this core; give \"path\"";
    } else if (path != body.end() && !path->is_null() && !path->is_string()) {
        error = "Body invalid";
    } else {
        error = m_core.reload(path == body.end() || path->is_null() ? std::string() : path->get<std::string>());
    }
    if (error) {
        sendMessage(response, 400, *error);
    } else {
        sendNoContent(response);
    }
}

void Controller::handleSelect(const std::string &group, const httplib::Request &request, httplib::Response &response)
{
    Json body;
    try {
        body = Json::parse(request.body);
    } catch (const Json::parse_error &) {
        sendMessage(response, 400, "Body invalid");
        return;
    }
    // The order matters: operator[] throws on a non-object, and on an object without the key it
    // would insert a null.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        sendMessage(response, 400, "Body invalid");
        return;
    }
    const std::string member = body["name"].get<std::string>();
    // The configured delay comes before the switch, so the old member stays selected meanwhile,
    // and a stop during the wait changes nothing.
    if (m_core.behaviour().selectDelay.count() > 0 && m_core.stopping().waitFor(m_core.behaviour().selectDelay)) {
        sendMessage(response, 503, "the core is stopping");
        return;
    }
    // An unknown group, named in the path, gives 404; an unknown member, named in the body, gives
    // 400.
    switch (m_core.outbounds().select(group, member)) {
    case Outbounds::SelectOutcome::Selected:
        logLine(LogLevel::Info, "[Controller] " + group + " now uses " + member);
        sendNoContent(response);
        return;
    case Outbounds::SelectOutcome::UnknownGroup:
        sendMessage(response, 404, "resource not found");
        return;
    case Outbounds::SelectOutcome::NotSelectable:
        sendMessage(response, 400, "Must be a Selector");
        return;
    case Outbounds::SelectOutcome::UnknownMember:
        sendMessage(response, 400, "Proxy does not exist");
        return;
    }
}

// Takes one of three ways by the plan: refused at once, measured over the network, or answered
// from a fixed delay. The name is checked before the query, so an unknown proxy with a bad timeout
// gets 404.
void Controller::handleProxyDelay(const std::string &name, const httplib::Request &request, httplib::Response &response)
{
    Outbounds &outbounds = m_core.outbounds();
    if (!outbounds.exists(name)) {
        sendMessage(response, 404, "resource not found");
        return;
    }
    const auto timeout = delayTimeout(request, response);
    if (!timeout) {
        return;
    }
    // Planned once, before any waiting, so the result goes to the leaf chosen here even if a
    // selection changes during the test.
    const Outbounds::DelayPlan plan = outbounds.planDelay(name);
    // Testing a group stores the result under the group and under the leaf it resolves to; when
    // both are the same name, it is stored once.
    const auto record = [&](int delay) {
        outbounds.recordDelay(name, delay);
        if (plan.leaf != name) {
            outbounds.recordDelay(plan.leaf, delay);
        }
    };
    if (plan.blocked) {
        record(0);
        sendMessage(response, 503, "An error occurred in the delay test");
        return;
    }
    if (!plan.delay) {
        const Measured measured
            = measurePlan(plan, request.get_param_value("url"), *timeout, m_core.stopping().pollFd());
        // Checked before recording, since a connect cut off by the stop would otherwise be stored
        // as a failure of the proxy.
        if (m_core.stopping().isSet()) {
            sendMessage(response, 503, "the core is stopping");
            return;
        }
        record(measured.delay.value_or(0));
        if (measured.delay) {
            sendJson(response, 200, Json { { "delay", *measured.delay } });
        } else if (measured.timedOut) {
            sendMessage(response, 504, "Timeout");
        } else {
            sendMessage(response, 503, "An error occurred in the delay test");
        }
        return;
    }
    // A delay beyond the time-out waits for the time-out; 0 stands for a proxy that never answers and
    // is reported at once, so tests of failures stay fast.
    const int configured = *plan.delay;
    // With a timeout of 1000, a configured 300 waits 300 ms and replies 300; 3000 waits 1000 ms,
    // records 0 and replies 504; 0 replies 504 without waiting.
    const bool answers = configured > 0 && configured <= *timeout;
    const int wait = configured == 0 ? 0 : std::min(configured, *timeout);
    if (wait > 0 && m_core.stopping().waitFor(std::chrono::milliseconds(wait))) {
        sendMessage(response, 503, "the core is stopping");
        return;
    }
    record(answers ? configured : 0);
    if (answers) {
        sendJson(response, 200, Json { { "delay", configured } });
    } else {
        sendMessage(response, 504, "Timeout");
    }
}

// Plans the members and starts their connects, sleeps once for the fixed delays, collects the
// results and only then records them. The vectors share one index, the member's position in the
// group.
void Controller::handleGroupDelay(const std::string &name, const httplib::Request &request, httplib::Response &response)
{
    Outbounds &outbounds = m_core.outbounds();
    if (!outbounds.exists(name)) {
        sendMessage(response, 404, "resource not found");
        return;
    }
    if (!outbounds.isGroup(name)) {
        sendMessage(response, 400, "Must be a proxy group");
        return;
    }
    const auto timeout = delayTimeout(request, response);
    if (!timeout) {
        return;
    }
    // Every member is tested at once; the reply comes when the slowest answer or time-out is in.
    const std::vector<std::string> members = outbounds.members(name);
    std::vector<Outbounds::DelayPlan> plans;
    // Entries start without a state; valid() later tells measured members from those with a fixed
    // delay or a block.
    std::vector<std::future<Measured>> measuring(members.size());
    std::deque<std::size_t> inFlight;
    int wait = 0;
    const std::string url = request.get_param_value("url");
    const int stopFd = m_core.stopping().pollFd();
    for (std::size_t i = 0; i < members.size(); ++i) {
        plans.push_back(outbounds.planDelay(members[i]));
        const Outbounds::DelayPlan &plan = plans.back();
        if (plan.blocked) {
            continue;
        }
        if (!plan.delay) {
            // At most kMeasuredAtOnce connects in flight, so a large group does not start a thread per member.
            if (inFlight.size() == kMeasuredAtOnce) {
                // Waits for the oldest connect, even if a later one is already done; the 17th
                // measured member waits for the first. wait() leaves the value in place, as get()
                // works only once.
                measuring[inFlight.front()].wait();
                inFlight.pop_front();
            }
            // The plan is copied because the next push_back may move the vector's elements. The
            // async policy makes the connect start now and not at get().
            measuring[i] = std::async(std::launch::async,
                [plan, url, limit = *timeout, stopFd] { return measurePlan(plan, url, limit, stopFd); });
            inFlight.push_back(i);
        } else if (*plan.delay > 0) {
            // The largest wait, not the sum, as the members are tested side by side: delays of 300
            // and 800 with a timeout of 500 give one wait of 500 ms.
            wait = std::max(wait, std::min(*plan.delay, *timeout));
        }
    }
    const bool stopped = wait > 0 && m_core.stopping().waitFor(std::chrono::milliseconds(wait));
    std::vector<int> delays(members.size(), 0);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Outbounds::DelayPlan &plan = plans[i];
        if (measuring[i].valid()) {
            delays[i] = measuring[i].get().delay.value_or(0);
        } else if (!plan.blocked && plan.delay && *plan.delay > 0 && *plan.delay <= *timeout) {
            delays[i] = *plan.delay;
        }
    }
    // Covers a stop during the sleep as well as one during the connects; in both cases no member's
    // delay is recorded.
    if (stopped || m_core.stopping().isSet()) {
        sendMessage(response, 503, "the core is stopping");
        return;
    }
    Json results = Json::object();
    for (std::size_t i = 0; i < members.size(); ++i) {
        // A failed member is recorded as 0 but left out of the reply: with a at 120 and b failing,
        // the client gets {"a":120}.
        outbounds.recordDelay(members[i], delays[i]);
        if (plans[i].leaf != members[i]) {
            outbounds.recordDelay(plans[i].leaf, delays[i]);
        }
        if (delays[i] > 0) {
            results[members[i]] = delays[i];
        }
    }
    // Also the answer for a group without members.
    if (results.empty()) {
        sendMessage(response, 504, "Timeout");
    } else {
        sendJson(response, 200, results);
    }
}

// Streams one JSON line about every second until the core stops or the client goes away.
void Controller::handleTraffic(httplib::Response &response)
{
    struct Mark {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        std::chrono::steady_clock::time_point time;
    };
    TrafficBook &traffic = m_core.traffic();
    // Shared because the provider runs after this function has returned and updates the mark
    // between calls. Starting from the current totals keeps earlier traffic out of the first line.
    auto mark = std::make_shared<Mark>(
        Mark { traffic.uploadTotal(), traffic.downloadTotal(), std::chrono::steady_clock::now() });
    response.set_chunked_content_provider("application/json", [this, mark](std::size_t, httplib::DataSink &sink) {
        TrafficBook &traffic = m_core.traffic();
        // The wait comes first, so the first line covers about a second. On a stop, done() closes
        // the chunked body properly.
        if (m_core.stopping().waitFor(1s)) {
            sink.done();
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t up = traffic.uploadTotal();
        const std::uint64_t down = traffic.downloadTotal();
        // Divides by the time really passed: 5000 bytes in 1.25 s are reported as 4000. The lower
        // bound rules out a division by zero. The differences are unsigned, so the totals must not
        // shrink.
        const double seconds = std::max(0.001, std::chrono::duration<double>(now - mark->time).count());
        const Json sample { { "up", static_cast<std::uint64_t>(static_cast<double>(up - mark->up) / seconds) },
            { "down", static_cast<std::uint64_t>(static_cast<double>(down - mark->down) / seconds) } };
        *mark = Mark { up, down, now };
        const std::string line = sample.dump() + "\n";
        // A failed write returns false, which makes the library end the stream.
        return sink.write(line.data(), line.size());
    });
}

} // namespace vesk::standin
