// The lookup's Windows launcher against the stand-in browser: the DevTools pipe in the C runtime's inherited
// descriptors, the proxy's challenge answered over it, and the browser's whole process tree ended by its job.

#include "client/core/diagnostics/connection_log.h"
#include "client/features/ip_lookup/loopback_ip_browser_proxy.h"
#include "client/features/ip_lookup/node_ip_browser.h"
#include "tests/client/features/ip_lookup/fake_upstream.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of the
// type. A failed comparison then prints something like "idc/85/ping0" instead of raw bytes.
void PrintTo(const NodeIPBrowserResult &result, std::ostream *out)
{
    *out << result.ipType.toStdString() << "/" << result.riskScore << "/" << result.source.toStdString();
}
} // namespace vesk

namespace vesk::ip_lookup {
namespace {

using test::runTask;
using test::spinUntil;
using Result = std::optional<NodeIPBrowserResult>;
using Clock = std::chrono::steady_clock;

const QString kCorePassword = u"probe-core-secret"_s;
// The first site's page as its script reads it ("IDC机房IP" escaped: the environment is not UTF-8 here).
const QByteArray kPing0Verdict = R"({"ping0.cc":{"ip":"8.8.4.4","type":"IDC\u673a\u623fIP","score":"85%"}})";

// Hands the lookup a given path without checking that the file exists, so the tests do not depend
// on installed browsers and can also provoke a failed start.
class FixedLocator final : public HeadlessBrowserLocator {
public:
    explicit FixedLocator(std::optional<QString> executable)
        : m_executable(std::move(executable))
    { }
    std::optional<QString> executable() const override { return m_executable; }

private:
    std::optional<QString> m_executable;
};

bool processGone(DWORD id)
{
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) {
        // An id that cannot be opened counts as gone.
        return true;
    }
    // An ended process can still be opened while somebody holds a handle to it, so success above
    // proves nothing. The wait with a time of 0 asks, without blocking, whether it has ended.
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

class WindowsBrowserLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedTemp = qgetenv("TEMP");
        m_savedTmp = qgetenv("TMP");
        // Both variables are moved because Windows looks at TMP before TEMP when it picks the
        // temporary folder. Profiles then land in m_tmp, where leftoverProfiles() can count them
        // without meeting folders of other programs.
        qputenv("TEMP", QDir::toNativeSeparators(m_tmp.path()).toLocal8Bit());
        qputenv("TMP", QDir::toNativeSeparators(m_tmp.path()).toLocal8Bit());
        qputenv("STANDIN_BROWSER_RECORD", QDir::toNativeSeparators(m_record.filePath(u"record.txt"_s)).toLocal8Bit());
        qputenv("STANDIN_BROWSER_PAGES", kPing0Verdict);
        qunsetenv("STANDIN_BROWSER_MODE");
        // Nothing here reads from or answers on this server. It just gives the tunnels a port to
        // connect to, since the page contents come from STANDIN_BROWSER_PAGES.
        m_site.listen(QHostAddress::LocalHost, 0);
        m_upstream = std::make_unique<test::FakeUpstream>(m_site.serverPort());
        m_upstream->allow(kCorePassword);
        // Comes last because the upstream's port is known only once it listens.
        m_relay = LoopbackIPBrowserProxy::start(kCorePassword, m_upstream->port());
    }
    void TearDown() override
    {
        m_relay->close();
        qputenv("TEMP", m_savedTemp);
        qputenv("TMP", m_savedTmp);
        qunsetenv("STANDIN_BROWSER_RECORD");
        qunsetenv("STANDIN_BROWSER_PAGES");
        qunsetenv("STANDIN_BROWSER_MODE");
    }

    // The tests vary just the two limits that decide which phase gives up first; the others stay
    // fixed.
    static NodeIPBrowserTimings timings(std::chrono::milliseconds create, std::chrono::milliseconds poll)
    {
        NodeIPBrowserTimings t;
        t.createTimeout = create;
        t.startTimeout = 30s;
        t.pollDeadline = poll;
        t.pollInterval = 200ms;
        t.scriptTimeout = 1s;
        t.disposeTimeout = 2s;
        return t;
    }
    // Builds a new browser object for each call, so a test can run several lookups with different
    // limits. An empty result means that no verdict was obtained.
    Result lookUp(NodeIPBrowserTimings t)
    {
        NodeIPBrowser browser(std::make_shared<FixedLocator>(QString::fromUtf8(STANDIN_BROWSER_PATH)), t);
        return runTask(browser.lookup(m_relay->browserProxy()));
    }
    // What the stand-in wrote down: its lines with `key`.
    QStringList recorded(const QString &key) const
    {
        QFile file(m_record.filePath(u"record.txt"_s));
        QStringList values;
        // Without a record file the list stays empty, which callers have to tell apart from
        // success.
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                const QString text = QString::fromUtf8(line).trimmed();
                // The space after the key keeps a longer key with the same beginning from
                // matching. For the key "pid", the line "pid 1234" yields "1234".
                if (text.startsWith(key + u' ')) {
                    values << text.mid(key.size() + 1);
                }
            }
        }
        return values;
    }
    // Every browser and helper process the stand-in started has ended.
    bool treeGone() const
    {
        const QStringList ids = recorded(u"pid"_s) + recorded(u"helper"_s);
        // With no ids at all, all_of would be true and prove nothing, so an empty record counts as
        // failure. The check is repeated for a while because processes may take a moment to end
        // after the lookup returns.
        return !ids.isEmpty() && spinUntil([&] {
            return std::all_of(ids.begin(), ids.end(), [](const QString &id) { return processGone(id.toULong()); });
        });
    }
    // The lookup's profiles, and the folders the browser keeps in its temporary folder, left in the system's.
    QStringList leftoverProfiles() const
    {
        return QDir(m_tmp.path())
            .entryList({ u"vesk-ip-browser-*"_s, u"standin-browser-*"_s }, QDir::Dirs | QDir::Hidden);
    }
    // The browser's temporary folder is inside the profile it was given.
    bool temporaryInProfile() const
    {
        const QStringList temp = recorded(u"temp"_s);
        const QStringList arguments = recorded(u"arg"_s);
        const auto profile = std::find_if(
            arguments.begin(), arguments.end(), [](const QString &a) { return a.startsWith(u"--user-data-dir="_s); });
        // "--user-data-dir=" has 16 characters, so mid(16) is the bare path. The added slash keeps
        // a sibling folder whose name merely starts like the profile's from passing, and case is
        // ignored as Windows does for paths. Exactly one temp line is required.
        return temp.size() == 1 && profile != arguments.end()
            && QDir::cleanPath(QDir::fromNativeSeparators(temp.front()))
                   .startsWith(
                       QDir::cleanPath(QDir::fromNativeSeparators(profile->mid(16))) + u'/', Qt::CaseInsensitive);
    }
    bool logged(const QString &text) const
    {
        const QStringList lines = ConnectionLog::instance().entries();
        return std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.contains(text); });
    }
    bool tunnelled(const QString &host) const
    {
        const auto &tunnels = m_upstream->tunnels();
        return std::any_of(tunnels.begin(), tunnels.end(), [&](const auto &t) { return t.host == host; });
    }

    QTemporaryDir m_tmp;
    // Separate from m_tmp, so that the record is kept apart from the folder searched for
    // leftovers.
    QTemporaryDir m_record;
    QByteArray m_savedTemp;
    QByteArray m_savedTmp;
    QTcpServer m_site;
    std::unique_ptr<test::FakeUpstream> m_upstream;
    std::unique_ptr<LoopbackIPBrowserProxy> m_relay;
};

// The full way through: the page's "85%" and its data-centre type have to come out as the number
// 85 and "idc".
TEST_F(WindowsBrowserLookupTest, ReadsTheVerdictThroughThePipeAndEndsTheWholeTree)
{
    const Result result = lookUp(timings(30s, 30s));

    EXPECT_EQ(result, (NodeIPBrowserResult { u"idc"_s, 85, u"ping0"_s }));
    // The page came through the relay, which the stand-in passed with the credentials given over the pipe.
    EXPECT_TRUE(tunnelled(u"ping0.cc"_s));
    for (const auto &tunnel : m_upstream->tunnels()) {
        EXPECT_EQ(tunnel.password, kCorePassword);
    }
    const QStringList arguments = recorded(u"arg"_s);
    EXPECT_TRUE(arguments.contains(u"--remote-debugging-pipe"_s)) << arguments.join(u' ').toStdString();
    EXPECT_TRUE(
        arguments.contains(u"--proxy-server=http://127.0.0.1:"_s + QString::number(m_relay->browserProxy().port)));
    // Chromium leaves loopback addresses out of its proxy by default; this entry takes that
    // exception away, so such requests go through the relay too.
    EXPECT_TRUE(arguments.contains(u"--proxy-bypass-list=<-loopback>"_s));
    EXPECT_TRUE(std::any_of(arguments.begin(), arguments.end(), [](const QString &a) {
        return a.startsWith(u"--user-data-dir="_s) && a.contains(u"vesk-ip-browser-"_s);
    })) << arguments.join(u' ').toStdString();
    EXPECT_EQ(recorded(u"helper"_s).size(), 1);
    // Process id 0 cannot be opened, so processGone() would report it as ended and treeGone()
    // would say nothing about a helper.
    EXPECT_NE(recorded(u"helper"_s).value(0), u"0"_s);
    EXPECT_TRUE(temporaryInProfile()) << recorded(u"temp"_s).join(u' ').toStdString();
    EXPECT_TRUE(treeGone());
    EXPECT_EQ(leftoverProfiles(), QStringList());
}

// Each case lets a different limit strike. "hang" runs into the create limit of 3 s, while
// "hang-page" has 30 s for that and is ended by the poll deadline of 2 s.
TEST_F(WindowsBrowserLookupTest, HangsAreCutByTheirTimeOutsAndTheTreeIsKilled)
{
    struct Case {
        const char *mode;
        std::chrono::milliseconds create;
        const char *logged; // empty: a page that never answers gives no result without a failure
    };
    const Case cases[] = {
        { "hang", 3s, "IP lookup failed: The headless browser did not answer its DevTools pipe in time" },
        { "hang-page", 30s, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Starts each round with an empty record, so the process ids and the single temp line
        // checked below belong to this round.
        QFile::remove(m_record.filePath(u"record.txt"_s));
        qputenv("STANDIN_BROWSER_MODE", c.mode);
        const auto started = Clock::now();

        EXPECT_EQ(lookUp(timings(c.create, 2s)), std::nullopt);

        // A wide bound for slow machines; it shows that the lookup ends, not how exactly it keeps
        // its limits.
        EXPECT_LT(Clock::now() - started, 60s);
        if (*c.logged) {
            EXPECT_TRUE(logged(QString::fromUtf8(c.logged)));
        }
        EXPECT_TRUE(treeGone());
        // Killed, the browser removed nothing of its own: it went with the profile.
        EXPECT_TRUE(temporaryInProfile()) << recorded(u"temp"_s).join(u' ').toStdString();
        EXPECT_EQ(leftoverProfiles(), QStringList());
    }
}

TEST_F(WindowsBrowserLookupTest, ABrowserThatEndsEarlyGivesNoResultAndSaysWhy)
{
    struct Case {
        const char *mode;
        const char *logged;
    };
    const Case cases[] = {
        { "exit", "IP lookup failed: The browser's DevTools pipe is closed" },
        { "exit-on-navigate", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        qputenv("STANDIN_BROWSER_MODE", c.mode);
        const auto started = Clock::now();

        // The start, create and poll limits are all 30 s here, so returning within the 20 s
        // checked below means that the end of the browser was noticed by itself.
        EXPECT_EQ(lookUp(timings(30s, 30s)), std::nullopt);

        // Neither waited for a time-out.
        EXPECT_LT(Clock::now() - started, 20s);
        if (*c.logged) {
            EXPECT_TRUE(logged(QString::fromUtf8(c.logged)));
        }
        EXPECT_EQ(leftoverProfiles(), QStringList());
    }
    EXPECT_TRUE(treeGone());
}

TEST_F(WindowsBrowserLookupTest, WithoutABrowserTheLookupSaysSo)
{
    // The path lies in the test's own empty folder, so the file is sure to be missing and the
    // start has to fail.
    NodeIPBrowser browser(std::make_shared<FixedLocator>(m_tmp.filePath(u"no-such-browser.exe"_s)), timings(5s, 5s));

    EXPECT_EQ(runTask(browser.lookup(m_relay->browserProxy())), std::nullopt);

    EXPECT_TRUE(logged(u"IP lookup failed: Unable to start the headless browser"_s));
    // No connection at all reached the upstream, so the failed start caused no traffic.
    EXPECT_EQ(m_upstream->connections(), 0);
    EXPECT_EQ(leftoverProfiles(), QStringList());
}

} // namespace
} // namespace vesk::ip_lookup

namespace vesk::ip_lookup {
namespace {

std::string shown(const std::optional<QString> &path)
{
    return path ? path->toStdString() : std::string("none");
}

// Sets environment variables while it lives and puts the old values back.
class ScopedVariables {
public:
    // Keeps the name pointers without copying the text, so the names must outlive this object, as
    // string literals do.
    explicit ScopedVariables(std::vector<std::pair<const char *, QString>> values)
    {
        for (const auto &[name, value] : values) {
            // An empty optional marks a variable that was not set, so the destructor removes it
            // instead of leaving an empty or changed value behind.
            m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
            qputenv(name, value.toLocal8Bit());
        }
    }
    ~ScopedVariables()
    {
        for (const auto &[name, value] : m_saved) {
            if (value) {
                qputenv(name, *value);
            } else {
                qunsetenv(name);
            }
        }
    }

private:
    std::vector<std::pair<const char *, std::optional<QByteArray>>> m_saved;
};

void placeBrowser(const QString &path)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(STANDIN_BROWSER_PATH), path));
}

// Gives expected paths one form, absolute and with backslashes, since the comparisons with the
// locator's answer are exact.
QString native(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// Candidates are added from the lowest rank to the highest and earlier ones stay in place. Each
// expectation therefore shows that the new place beats all those before it.
TEST(SystemBrowserLocatorTest, InstalledLocationsFirstThenAppPathsThenTheSearchPath)
{
    QTemporaryDir programs;
    QTemporaryDir programs32;
    QTemporaryDir local;
    QTemporaryDir path;
    // The three install roots point to empty folders, which hides browsers really installed there.
    // Declared after the folders, this object is destroyed before them, so the old values are back
    // before the folders are removed.
    const ScopedVariables variables({ { "ProgramFiles", native(programs.path()) },
        { "ProgramFiles(x86)", native(programs32.path()) }, { "LOCALAPPDATA", native(local.path()) },
        // N.B. prepended: the SDK's libraries stay reachable.
        { "PATH", QDir::toNativeSeparators(path.path()) + u';' + qEnvironmentVariable("PATH") } });
    const wchar_t *appPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
    HKEY existing = nullptr;
    // The test writes this key and deletes it at the end, which would destroy a real registration,
    // so it steps aside when one exists.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, appPaths, 0, KEY_READ, &existing) == ERROR_SUCCESS) {
        ::RegCloseKey(existing);
        GTEST_SKIP() << "this user has a Chrome of its own registered";
    }
    // One locator serves all the steps, so it has to search again on each call and not remember an
    // earlier answer.
    SystemBrowserLocator locator;

    // On the search path only.
    placeBrowser(path.filePath(u"chrome.exe"_s));
    EXPECT_EQ(locator.executable(), native(path.filePath(u"chrome.exe"_s)));

    // Registered under App Paths, quoted as installers write it.
    const QString registered = native(local.filePath(u"Elsewhere/chrome.exe"_s));
    // "Elsewhere" is not among the install locations tried below, so the registry entry is what
    // leads to this copy.
    placeBrowser(registered);
    // The expected answer has no quotes, so the locator has to strip them from the registered
    // value.
    const std::wstring value = (u"\""_s + registered + u"\""_s).toStdWString();
    // The size is given in bytes and includes the closing null: a value of 10 characters needs (10
    // + 1) * 2 = 22.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, appPaths, nullptr, REG_SZ, value.c_str(),
                  DWORD((value.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    EXPECT_EQ(locator.executable(), registered) << shown(locator.executable()) << " " << registered.toStdString();

    // Chrome for this user alone, then Edge: the one that comes with Windows wins.
    const QString chrome = native(local.filePath(u"Google/Chrome/Application/chrome.exe"_s));
    // The App Paths entry is still there, so this also shows that an installed location goes
    // before the registry.
    placeBrowser(chrome);
    EXPECT_EQ(locator.executable(), chrome);
    const QString edge = native(programs32.filePath(u"Microsoft/Edge/Application/msedge.exe"_s));
    placeBrowser(edge);
    EXPECT_EQ(locator.executable(), edge);

    ::RegDeleteTreeW(HKEY_CURRENT_USER, appPaths);
}

} // namespace
} // namespace vesk::ip_lookup
