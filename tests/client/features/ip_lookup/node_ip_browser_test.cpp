/*
 * Runs whole lookups with a real Chromium against local pages served under the lookup sites' own
 * names. A request goes from the browser through the relay and the fake upstream to the fake
 * sites. The site server is shared by the suite, while relay, upstream and temporary folder are
 * new for each test. A test sets the pages it needs, runs its lookups to the end and checks the
 * verdict; the tunnels the upstream recorded show which sites were visited, and the temporary
 * folder shows whether a browser profile was left behind.
 */
#include "client/core/async/shared_future.h"
#include "client/features/ip_lookup/ip_lookup_sites.h"
#include "client/features/ip_lookup/loopback_ip_browser_proxy.h"
#include "client/features/ip_lookup/node_ip_browser.h"
#include "tests/client/features/ip_lookup/fake_sites.h"
#include "tests/client/features/ip_lookup/fake_upstream.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
// Readable failures.
void PrintTo(const NodeIPBrowserResult &result, std::ostream *out)
{
    *out << result.ipType.toStdString() << "/" << result.riskScore << "/" << result.source.toStdString();
}
} // namespace vesk

namespace vesk::ip_lookup {
namespace {

using test::runTask;
using Result = std::optional<NodeIPBrowserResult>;
using Clock = std::chrono::steady_clock;

// Doubles as a mark: the upstream notes the password of each tunnel, which tells whose relay
// opened it.
const QString kCorePassword = u"probe-core-secret"_s;

// The first site draws its verdict a moment after loading, as the real page fills itself in.
const char kPing0Verdict[] = R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="canonical" href="https://ping0.cc/ip/8.8.4.4"></head><body><p>loading</p><script>
setTimeout(() => { document.body.innerHTML = '<h1> 8.8.4.4 </h1>'
  + '<div class="line-iptype"><span class="label"> IDC机房IP </span></div>'
  + '<div class="line-risk"><div class="riskcurrent"><span class="value">85%</span></div></div>'; }, 700);
</script></body></html>)";

// Complete as soon as it loads, unlike the page above. Its score has words after the number and
// has to come out as 12.
const char kIppureVerdict[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div class="row"><span class="info-key">IP</span><span class="info-value">9.9.9.9</span></div>
<div class="row"><span class="info-key">IP属性</span><span class="ip-attr"> 住宅IP </span></div>
<div class="row"><span class="info-key">IPPure系数</span>
  <div class="colormap"><span class="colormap-indicator-value">12% 低风险</span></div></div>
</body></html>)";

// Shows the waiting title and the Turnstile box of a bot check, which is the sign to give this
// site up.
const char kBotCheck[] = R"(<!doctype html><html><head><title>Just a moment...</title></head><body>
<div class="cf-turnstile" data-sitekey="x"></div></body></html>)";

// Neither a verdict nor a bot check, so nothing ends the polling before its deadline.
const char kNoVerdict[] = R"(<!doctype html><html><body><h1>Welcome</h1></body></html>)";

// Lets a test choose the executable and its arguments. An empty optional plays a machine that has
// no browser.
class FixedLocator final : public HeadlessBrowserLocator {
public:
    FixedLocator(std::optional<QString> executable, QStringList extra)
        : m_executable(std::move(executable))
        , m_extra(std::move(extra))
    { }
    std::optional<QString> executable() const override { return m_executable; }
    QStringList extraArguments() const override { return m_extra; }

private:
    std::optional<QString> m_executable;
    QStringList m_extra;
};

// QCoro tasks start running when they are called, so both lookups are under way before the first
// wait. `firstDone` is a reference and has to outlive the task; it is set as soon as the first
// result arrives, before the second is waited for.
QCoro::Task<std::pair<Result, Result>> lookUpTogether(
    NodeIPBrowser &browser, NodeIPBrowserProxy first, NodeIPBrowserProxy second, Clock::time_point &firstDone)
{
    SharedFuture<Result> a(browser.lookup(std::move(first)));
    SharedFuture<Result> b(browser.lookup(std::move(second)));
    auto waitA = a.wait();
    Result ra = co_await std::move(waitA);
    firstDone = Clock::now();
    auto waitB = b.wait();
    Result rb = co_await std::move(waitB);
    co_return std::make_pair(ra, rb);
}

class BrowserLookupTest : public ::testing::Test {
protected:
    // Runs once, before the first test object is made. The fixture's member initialisers rely on
    // that, as m_upstream reads the port of s_sites.
    static void SetUpTestSuite()
    {
        s_certificates = new QTemporaryDir;
        std::vector<std::string> hosts;
        for (const QString &host : allowedTunnelHosts()) {
            hosts.push_back(host.toStdString());
        }
        s_sites = new test::FakeSites(s_certificates->path().toStdString(), hosts);
    }
    static void TearDownTestSuite()
    {
        // The server goes before the certificate folder whose path it was given.
        delete s_sites;
        delete s_certificates;
    }

    void SetUp() override
    {
        // A failed assertion here skips the test body, but GoogleTest still calls TearDown.
        m_chromium = QStandardPaths::findExecutable(u"chromium"_s);
        ASSERT_FALSE(m_chromium.isEmpty()) << "Debian's chromium is needed (scripts/install-deps installs it)";
        // Lookups make their profiles in the system's temporary folder: this test's own.
        m_savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        // The server outlives each test, so the pages of the one before have to be replaced.
        s_sites->setPage("ping0.cc", kNoVerdict);
        s_sites->setPage("ippure.com", kNoVerdict);
        m_upstream.allow(kCorePassword);
        m_relay = LoopbackIPBrowserProxy::start(kCorePassword, m_upstream.port());
    }
    void TearDown() override
    {
        // Null when SetUp stopped before it started the relay.
        if (m_relay) {
            m_relay->close();
        }
        qputenv("TMPDIR", m_savedTmp);
    }

    std::shared_ptr<HeadlessBrowserLocator> locator() const
    {
        // Makes Chromium accept the test server: certificate errors are ignored for this one
        // public key and still count for others.
        return std::make_shared<FixedLocator>(m_chromium,
            QStringList {
                u"--ignore-certificate-errors-spki-list="_s + QString::fromStdString(s_sites->publicKeyPin()) });
    }
    // Generous start-up limits: a loaded two-core machine starts a browser slowly.
    static NodeIPBrowserTimings timings(std::chrono::milliseconds pollDeadline)
    {
        NodeIPBrowserTimings t;
        t.createTimeout = 60s;
        t.startTimeout = 60s;
        // Applies to each site by itself, so a lookup that polls two sites in vain takes at least
        // twice this long.
        t.pollDeadline = pollDeadline;
        t.scriptTimeout = 15s;
        return t;
    }
    QStringList leftoverProfiles() const
    {
        return QDir(m_tmp.path()).entryList({ u"vesk-ip-browser-*"_s }, QDir::Dirs | QDir::Hidden);
    }
    bool tunnelled(const QString &host) const
    {
        const auto &tunnels = m_upstream.tunnels();
        return std::any_of(tunnels.begin(), tunnels.end(), [&](const auto &t) { return t.host == host; });
    }

    static inline QTemporaryDir *s_certificates = nullptr;
    static inline test::FakeSites *s_sites = nullptr;
    QString m_chromium;
    QByteArray m_savedTmp;
    QTemporaryDir m_tmp;
    // Forwards tunnels to the fake sites, whatever host they name, so no request leaves the
    // machine through it.
    test::FakeUpstream m_upstream { quint16(s_sites->port()) };
    std::unique_ptr<LoopbackIPBrowserProxy> m_relay;
};

TEST_F(BrowserLookupTest, ReadsTheFirstSitesVerdictThroughTheNode)
{
    s_sites->setPage("ping0.cc", kPing0Verdict);
    s_sites->setPage("ippure.com", kIppureVerdict);
    NodeIPBrowser browser(locator(), timings(60s));

    const Result result = runTask(browser.lookup(m_relay->browserProxy()));

    EXPECT_EQ(result, (NodeIPBrowserResult { u"idc"_s, 85, u"ping0"_s }));
    EXPECT_TRUE(tunnelled(u"ping0.cc"_s));
    // The sites are tried in turn, and a verdict from the first ends the lookup before the second
    // is contacted.
    EXPECT_FALSE(tunnelled(u"ippure.com"_s));
    // A browser also makes requests of its own besides the page's. None of them may get past the
    // relay to a host outside the list.
    for (const auto &tunnel : m_upstream.tunnels()) {
        EXPECT_EQ(tunnel.password, kCorePassword);
        EXPECT_TRUE(allowedTunnelHosts().contains(tunnel.host)) << tunnel.host.toStdString();
    }
    EXPECT_EQ(leftoverProfiles(), QStringList());
}

TEST_F(BrowserLookupTest, BotCheckGivesUpOnTheSiteAtOnceAndTriesTheSecond)
{
    s_sites->setPage("ping0.cc", kBotCheck);
    s_sites->setPage("ippure.com", kIppureVerdict);
    // Polling the bot check to the end would take a minute.
    NodeIPBrowser browser(locator(), timings(60s));
    const auto started = Clock::now();

    const Result result = runTask(browser.lookup(m_relay->browserProxy()));

    EXPECT_EQ(result, (NodeIPBrowserResult { u"home"_s, 12, u"ippure"_s }));
    // The deadline for each site is 60 seconds, so an answer within 45 can't have waited for the
    // first one's. The rest of the time is room for a slow browser start.
    EXPECT_LT(Clock::now() - started, 45s);
    EXPECT_TRUE(tunnelled(u"ping0.cc"_s));
    EXPECT_TRUE(tunnelled(u"ippure.com"_s));
    EXPECT_EQ(leftoverProfiles(), QStringList());
}

TEST_F(BrowserLookupTest, PagesWithoutVerdictTimeOutWithNoResult)
{
    // Two sites at 1500 ms each make the 3 seconds expected below.
    NodeIPBrowser browser(locator(), timings(1500ms));
    const auto started = Clock::now();

    EXPECT_EQ(runTask(browser.lookup(m_relay->browserProxy())), std::nullopt);
    // Both sites were polled to their deadline.
    EXPECT_GE(Clock::now() - started, 3s);
    EXPECT_TRUE(tunnelled(u"ping0.cc"_s));
    EXPECT_TRUE(tunnelled(u"ippure.com"_s));
    EXPECT_EQ(leftoverProfiles(), QStringList());
}

TEST_F(BrowserLookupTest, VerdictOfAPageThatDidNotComeThroughTheRelayIsIgnored)
{
    s_sites->setPage("ping0.cc", kPing0Verdict);
    s_sites->setPage("ippure.com", kIppureVerdict);
    // Long enough for both pages to show their verdicts: the first draws its own 700 ms after
    // loading, the second has it at once.
    NodeIPBrowser browser(locator(), timings(2500ms));
    NodeIPBrowserProxy proxy = m_relay->browserProxy();
    // The pages still load through the relay. Just the answer to whether they did is replaced, so
    // that the lookup has to drop verdicts it could read.
    proxy.wasRelayed = [](const QString &) { return false; };

    EXPECT_EQ(runTask(browser.lookup(proxy)), std::nullopt);
}

TEST_F(BrowserLookupTest, WithoutABrowserTheLookupAnswersNone)
{
    // Two ways to have no browser: none was found, or the path that was found can't be started.
    const std::optional<QString> missing[] = { std::nullopt, m_tmp.filePath(u"no-such-browser"_s) };
    for (const auto &executable : missing) {
        NodeIPBrowser browser(std::make_shared<FixedLocator>(executable, QStringList()), timings(60s));
        const auto started = Clock::now();
        EXPECT_EQ(runTask(browser.lookup(m_relay->browserProxy())), std::nullopt);
        // Well below the 60-second start limits, so the failure was noticed and not waited out.
        EXPECT_LT(Clock::now() - started, 30s);
    }
    EXPECT_EQ(m_upstream.connections(), 0);
    EXPECT_EQ(leftoverProfiles(), QStringList());
}

TEST_F(BrowserLookupTest, LookupsStartedTogetherRunOneAfterTheOther)
{
    s_sites->setPage("ping0.cc", kPing0Verdict);
    const QString otherPassword = u"second-probe-core"_s;
    m_upstream.allow(otherPassword);
    auto otherRelay = LoopbackIPBrowserProxy::start(otherPassword, m_upstream.port());
    // One browser object serves both lookups, since it is the one that has to put them in order.
    NodeIPBrowser browser(locator(), timings(60s));
    Clock::time_point firstDone;

    const auto [first, second]
        = runTask(lookUpTogether(browser, m_relay->browserProxy(), otherRelay->browserProxy(), firstDone));

    EXPECT_EQ(first, (NodeIPBrowserResult { u"idc"_s, 85, u"ping0"_s }));
    EXPECT_EQ(second, first);
    int ofFirst = 0;
    int ofSecond = 0;
    for (const auto &tunnel : m_upstream.tunnels()) {
        if (tunnel.password == kCorePassword) {
            ++ofFirst;
            // `at` is when the upstream recorded the tunnel. The first lookup's tunnels have to
            // lie before the end of that lookup, and the second's after it.
            EXPECT_LT(tunnel.at, firstDone);
        } else {
            ++ofSecond;
            EXPECT_GT(tunnel.at, firstDone) << "the second lookup's browser went out before the first lookup ended";
        }
    }
    // Without these two checks the loop would also pass if a lookup had opened no tunnel.
    EXPECT_GT(ofFirst, 0);
    EXPECT_GT(ofSecond, 0);
    // TearDown closes just the fixture's own relay.
    otherRelay->close();
}

} // namespace
} // namespace vesk::ip_lookup
