/*
 * Checks how NodeCountryResolver finds a two-letter country code for a node: by inference from its
 * name and server text, and otherwise through DNS and two HTTP lookup services. The static helpers
 * are driven by tables of cases. The fixture runs an HTTP server on a loopback port and a DNS
 * backed by a table, and hands both to a fresh resolver for each test. Tests fill in the answers
 * first, resolve a server, and then judge the code together with the request and lookup counters,
 * which show whether a step was skipped, shared or repeated.
 */
#include "client/features/nodes/testing/node_country_resolver.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

TEST(NodeCountryInference, KeywordsRowsAndTopLevelDomains)
{
    struct Case {
        QString name;
        QString server;
        QString expected;
    };
    const std::vector<Case> cases {
        { u"Tokyo 01"_s, u"node.example.net"_s, u"JP"_s },
        { u"Tokyo 01"_s, u"hk.example.net"_s, u"HK"_s }, // the HK row comes first
        { u"US-West"_s, u"203.0.113.5"_s, u"US"_s },
        { u"Plus"_s, u"203.0.113.5"_s, QString() }, // "us" right after a letter is no keyword
        { u"hk2 fast"_s, u"203.0.113.5"_s, u"HK"_s }, // digits are boundaries
        { u"hongkong and Japan"_s, u"203.0.113.5"_s, u"HK"_s },
        { u"Tokyo in the east"_s, u"203.0.113.5"_s, u"JP"_s }, // JP row before IN row
        { u"高速日本节点"_s, u"203.0.113.5"_s, u"JP"_s },
        { u"Node"_s, u"server.example.de"_s, u"DE"_s },
        { u"Node"_s, u"server.example.io"_s, u"IO"_s },
        { u"Node"_s, u"server.example.com"_s, QString() },
        { u"Node"_s, u"server.example.uk"_s, u"GB"_s }, // a keyword as top-level domain gives its row
        { u"Node"_s, u"server.example.c0"_s, QString() },
        { u"Hong-Kong 3"_s, u"203.0.113.5"_s, u"HK"_s },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(NodeCountryResolver::inferCountry(c.name, c.server), c.expected)
            << c.name.toStdString() << " @ " << c.server.toStdString();
    }
}

TEST(NodeCountryInference, PrivateAddressesAndCodeNormalising)
{
    for (const char *address : { "127.0.0.1", "0.1.2.3", "10.0.0.5", "100.64.0.1", "100.127.255.255", "169.254.3.4",
             "172.16.0.1", "172.31.255.255", "192.168.1.1", "224.0.0.1", "255.255.255.255", "::1", "::", "fd12::1",
             "fc00::2", "fe80::1", "feb0::1" }) {
        EXPECT_TRUE(NodeCountryResolver::isPrivate(QHostAddress(QString::fromLatin1(address)))) << address;
    }
    for (const char *address : { "100.63.255.255", "100.128.0.0", "172.15.0.1", "172.32.0.1", "203.0.113.7",
             "223.255.255.255", "2001:db8::1", "fec0::1" }) {
        EXPECT_FALSE(NodeCountryResolver::isPrivate(QHostAddress(QString::fromLatin1(address)))) << address;
    }
    // Spaces are trimmed and letters upper-cased; what is then not exactly two letters gives an
    // empty string. A null and an empty QString compare equal, so these checks do not tell them
    // apart.
    EXPECT_EQ(NodeCountryResolver::normalizeCountryCode(u" jp "_s), u"JP"_s);
    EXPECT_EQ(NodeCountryResolver::normalizeCountryCode(u"USA"_s), QString());
    EXPECT_EQ(NodeCountryResolver::normalizeCountryCode(u"1A"_s), QString());
    EXPECT_EQ(NodeCountryResolver::normalizeCountryCode(std::nullopt), QString());
}

// The two lookup services on loopback, answering per address as the test sets up.
class LookupServices {
public:
    struct Answer {
        int status = 200;
        std::string body;
        // Slept through in the request handler before the answer goes out, to hold a request open.
        std::chrono::milliseconds delay { 0 };
    };

    LookupServices()
    {
        // The captured part of the path is the address asked about, and the key into the table.
        m_server.Get(R"(/country/(.+))", [this](const httplib::Request &request, httplib::Response &response) {
            answer(m_country, request.matches[1], response, m_countryRequests);
        });
        m_server.Get(R"(/geo/(.+))", [this](const httplib::Request &request, httplib::Response &response) {
            // A request with other fields is refused before it is counted, so a resolver that
            // changed its query would fail both on the code and on geoRequests().
            if (request.get_param_value("fields") != "success,country_code") {
                response.status = 400;
                return;
            }
            answer(m_geo, request.matches[1], response, m_geoRequests);
        });
        // One request per connection, so that stopping never waits for an idle kept-alive one.
        m_server.set_keep_alive_max_count(1);
        // Bound here and not in the thread, so that m_port is known before addresses() builds its
        // URLs from it.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the loop runs: a test that ends at once would wait forever.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~LookupServices()
    {
        // The thread sits in listen_after_bind() until stop() ends the loop; joining first would
        // wait forever.
        m_server.stop();
        m_thread.join();
    }

    CountryLookupServices addresses() const
    {
        // Both end in a slash because the address is appended to them, as the routes above expect:
        // /country/203.0.113.1.
        return { u"http://127.0.0.1:%1/country/"_s.arg(m_port), u"http://127.0.0.1:%1/geo/"_s.arg(m_port) };
    }
    void setCountry(const std::string &ip, Answer answer)
    {
        // Handlers read the tables on the server's threads while a test may still be adding
        // answers.
        std::lock_guard lock(m_mutex);
        m_country[ip] = answer;
    }
    void setGeo(const std::string &ip, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_geo[ip] = answer;
    }
    int countryRequests() const { return m_countryRequests; }
    int geoRequests() const { return m_geoRequests; }

private:
    // Counts the request before the delay, so one that the client gives up on still shows in the
    // counter. The table comes in by reference and is read only under the lock.
    void answer(const std::map<std::string, Answer> &table, const std::string &ip, httplib::Response &response,
        std::atomic<int> &counter)
    {
        ++counter;
        // An address the test has not set up gets this 404, which the resolver treats as no
        // answer.
        Answer found { 404, "{}" };
        {
            // The entry is copied out and the lock released before the sleep; otherwise one
            // delayed answer would hold up every other request and the setters.
            std::lock_guard lock(m_mutex);
            if (const auto entry = table.find(ip); entry != table.end()) {
                found = entry->second;
            }
        }
        std::this_thread::sleep_for(found.delay);
        response.status = found.status;
        response.set_content(found.body, "application/json");
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::map<std::string, Answer> m_country;
    std::map<std::string, Answer> m_geo;
    // Raised on the server's threads and read on the test's, hence atomic.
    std::atomic<int> m_countryRequests = 0;
    std::atomic<int> m_geoRequests = 0;
};

// A DNS that answers from a table after a turn of the event loop, counting its lookups.
struct FakeDns {
    // A host without an entry is a failed lookup (nullopt).
    std::map<QString, QList<QHostAddress>> table;
    int lookups = 0;

    // The returned function keeps a pointer to this object, which must therefore stay in place and
    // outlive the resolver that uses it.
    NodeCountryResolver::HostLookup lookup()
    {
        return [this](QString host, std::chrono::milliseconds) -> QCoro::Task<std::optional<QList<QHostAddress>>> {
            // The coroutine takes its data as parameters, which are kept in its own frame.
            // Captures would live in the temporary lambda, which is gone by the time the coroutine
            // resumes after the sleep.
            return [](FakeDns &dns, QString name) -> QCoro::Task<std::optional<QList<QHostAddress>>> {
                ++dns.lookups;
                // The pause keeps the lookup pending, so that a second resolution can arrive while
                // the first is still under way.
                co_await QCoro::sleepFor(10ms);
                const auto found = dns.table.find(name);
                if (found == dns.table.end()) {
                    co_return std::nullopt;
                }
                co_return found->second;
            }(*this, std::move(host));
        };
    }
};

class NodeCountryResolverTest : public ::testing::Test {
protected:
    // The fixed name "node" holds no keyword, so whatever code comes out stems from the server.
    QString resolve(const QString &server) { return runTask(m_resolver->resolve(u"node"_s, server)); }

    LookupServices m_services;
    FakeDns m_dns;
    // Declared last: it is built from the two members above, and destroyed before them while its
    // DNS function still points at m_dns.
    std::unique_ptr<NodeCountryResolver> m_resolver
        = std::make_unique<NodeCountryResolver>(m_services.addresses(), m_dns.lookup());
};

TEST_F(NodeCountryResolverTest, FirstServiceAnswersAndTheCodeIsCached)
{
    // The service answers in lower case; the resolver has to normalise "jp" to "JP" before it
    // returns it.
    m_services.setCountry("203.0.113.1", { 200, R"({"ip":"203.0.113.1","country":"jp"})" });
    EXPECT_EQ(resolve(u"203.0.113.1"_s), u"JP"_s);
    // The surrounding spaces must not make a new cache key: the request count stays at 1.
    EXPECT_EQ(resolve(u" 203.0.113.1 "_s), u"JP"_s);
    EXPECT_EQ(m_services.countryRequests(), 1);
    EXPECT_EQ(m_services.geoRequests(), 0);
    // Inference needs no network at all.
    EXPECT_EQ(resolve(u"sg.example.net"_s), u"SG"_s);
    EXPECT_EQ(m_dns.lookups, 0);
}

TEST_F(NodeCountryResolverTest, ServiceAnswersAndFallbacks)
{
    struct Case {
        std::string ip;
        LookupServices::Answer first;
        // With nullopt the second service has no entry and would answer 404.
        std::optional<LookupServices::Answer> second;
        QString expected;
        int geoRequests;
    };
    // What matters is whether the first service gave a usable JSON object. An error status or an
    // unreadable body moves on to the second; "USA" is an answer, though no valid code, so the
    // result is empty and the second is not asked. The first row gives the second service a code
    // it must not use: a needless request would turn the result into "FR".
    const std::vector<Case> cases {
        // An object without "country" is an answer: the second service is not asked.
        { "203.0.113.2", { 200, R"({"ip":"203.0.113.2"})" }, LookupServices::Answer { 200, R"({"country_code":"FR"})" },
            QString(), 0 },
        { "203.0.113.3", { 500, R"({"error":"busy"})" },
            LookupServices::Answer { 200, R"({"success":true,"country_code":"de"})" }, u"DE"_s, 1 },
        { "203.0.113.5", { 200, "not json" }, LookupServices::Answer { 200, R"({"country_code":"fr"})" }, u"FR"_s, 1 },
        { "203.0.113.6", { 200, R"({"country":"USA"})" }, std::nullopt, QString(), 0 },
        { "203.0.113.8", { 404, "{}" }, LookupServices::Answer { 503, "{}" }, QString(), 1 },
        // Answers come through the node under test: a body nested 100,000 deep or with a number beyond range
        // is no answer, never a crash.
        { "203.0.113.9", { 200, std::string(100000, '[') + std::string(100000, ']') },
            LookupServices::Answer { 200, R"({"country_code":"jp"})" }, u"JP"_s, 1 },
        { "203.0.113.10", { 200, R"({"country":"US","x":1e400})" },
            LookupServices::Answer { 200, R"({"country_code":)" + std::string(100000, '{') + std::string(100000, '}') + "}" },
            QString(), 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        m_services.setCountry(c.ip, c.first);
        if (c.second) {
            m_services.setGeo(c.ip, *c.second);
        }
        // The counter runs on through all rows, so each row is judged by its difference.
        const int geoBefore = m_services.geoRequests();
        EXPECT_EQ(resolve(QString::fromStdString(c.ip)), c.expected);
        EXPECT_EQ(m_services.geoRequests() - geoBefore, c.geoRequests);
    }
    // An empty answer is not cached: the next call asks again.
    const int before = m_services.countryRequests();
    resolve(u"203.0.113.2"_s);
    EXPECT_EQ(m_services.countryRequests(), before + 1);
}

TEST_F(NodeCountryResolverTest, FirstServiceTimingOutFallsBackToTheSecond)
{
    // The delay outlasts the resolver's wait: had it waited, the result would be "JP". The second
    // service also names JP, but with "success" false, so its code must be dropped and the result
    // stays empty.
    m_services.setCountry("203.0.113.4", { 200, R"({"country":"JP"})", 5s });
    m_services.setGeo("203.0.113.4", { 200, R"({"success":false,"country_code":"JP"})" });
    EXPECT_EQ(resolve(u"203.0.113.4"_s), QString());
    EXPECT_EQ(m_services.geoRequests(), 1);
}

TEST_F(NodeCountryResolverTest, ConcurrentResolutionsOfOneServerShareOneLookup)
{
    // The private address comes first and must be passed over for the public one, the only address
    // with an answer set up.
    m_dns.table[u"alpha.example.com"_s] = { QHostAddress(u"10.0.0.9"_s), QHostAddress(u"203.0.113.1"_s) };
    m_services.setCountry("203.0.113.1", { 200, R"({"country":"JP"})", 50ms });
    // A QCoro task runs as soon as it is called, up to its first suspension, so both resolutions
    // are under way before either is awaited. They differ in node name and in the case of the
    // server, neither of which may cause a second lookup.
    auto first = m_resolver->resolve(u"node a"_s, u"alpha.example.com"_s);
    auto second = m_resolver->resolve(u"node b"_s, u"ALPHA.example.com"_s);
    EXPECT_EQ(runTask(std::move(first)), u"JP"_s);
    EXPECT_EQ(runTask(std::move(second)), u"JP"_s);
    EXPECT_EQ(m_dns.lookups, 1);
    EXPECT_EQ(m_services.countryRequests(), 1);
}

TEST_F(NodeCountryResolverTest, PrivateAddressesAndFailedNamesMakeNoRequest)
{
    m_dns.table[u"lan.example.com"_s] = { QHostAddress(u"192.168.1.5"_s), QHostAddress(u"fd00::1"_s) };
    EXPECT_EQ(resolve(u"10.0.0.5"_s), QString());
    EXPECT_EQ(resolve(u"lan.example.com"_s), QString());
    EXPECT_EQ(resolve(u"unknown.example.com"_s), QString());
    EXPECT_EQ(resolve(u"   "_s), QString());
    // The results alone would prove little, since a request for an unknown address gets a 404 and
    // ends empty as well; only the counters show that none was sent.
    EXPECT_EQ(m_services.countryRequests() + m_services.geoRequests(), 0);

    // The system's DNS: "localhost" has only loopback addresses.
    NodeCountryResolver system(m_services.addresses());
    EXPECT_EQ(runTask(system.resolve(u"node"_s, u"localhost"_s)), QString());
    EXPECT_EQ(m_services.countryRequests() + m_services.geoRequests(), 0);
}

TEST_F(NodeCountryResolverTest, DisposedResolverAsksNoService)
{
    // With this answer ready, an empty result can only come from the disposal.
    m_services.setCountry("203.0.113.9", { 200, R"({"country":"JP"})" });
    m_resolver->dispose();
    EXPECT_EQ(resolve(u"203.0.113.9"_s), QString());
    EXPECT_EQ(m_services.countryRequests() + m_services.geoRequests(), 0);
}

} // namespace
} // namespace vesk
