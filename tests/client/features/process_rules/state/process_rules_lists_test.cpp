// The installed applications (cache freshness, icon refresh that keeps the scan time), the running
// processes (one per name) and the rule icons, over a scanner double.

#include "client/core/errors/app_exception.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/process_rules_cache.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

// Answers from its public fields, which a test may change between calls, and counts the scans so
// that a test can tell a cached answer from a new one.
class FakeScanner : public ProcessScanner {
public:
    QCoro::Task<std::vector<RunningProcess>> scanRunning() override
    {
        ++runningScans;
        co_return running;
    }
    QCoro::Task<std::vector<InstalledApp>> scanInstalled() override
    {
        // Counted before the wait, so a scan that is still held up is already included.
        ++installedScans;
        if (holdOn) {
            co_await holdOn->sleep(1h); // a scan that takes long: done when the test moves the clock
        }
        co_return installed;
    }
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList paths) override
    {
        std::map<QString, QString> found;
        for (const QString &path : paths) {
            // The lookup trims and lower-cases but leaves slashes and ".." alone. The result
            // carries the stored key, not the path as it was asked for, and unknown paths are left
            // out.
            const auto icon = icons.find(path.trimmed().toLower());
            if (icon != icons.end()) {
                found.insert(*icon);
            }
        }
        co_return found;
    }

    std::vector<RunningProcess> running;
    std::vector<InstalledApp> installed;
    // Keys must be in lower case, otherwise the lookup above can't find them.
    std::map<QString, QString> icons;
    int runningScans = 0;
    int installedScans = 0;
    // Not owned. Null lets a scan finish at once; a clock holds it until that clock has moved an
    // hour.
    ManualClock *holdOn = nullptr;
};

// Puts a real box store in a temporary folder and a cache over one of its boxes, with a clock that
// moves just when a test advances it.
class ProcessRulesListsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_store = std::make_shared<BoxStore>(m_dir.path());
        m_box = runTask(m_store->openBox(u"process_rules"_s));
        m_cache = std::make_shared<ProcessRulesCache>(*m_box, m_clock);
    }
    void TearDown() override
    {
        // A test may already have dropped the store, and then there is nothing to close.
        if (m_store) {
            runTask(m_store->close());
        }
    }

    // Declared first and so destroyed last, after the store that keeps its files in it.
    QTemporaryDir m_dir;
    std::shared_ptr<BoxStore> m_store;
    Box *m_box = nullptr;
    ManualClock m_clock;
    std::shared_ptr<ProcessRulesCache> m_cache;
    std::shared_ptr<FakeScanner> m_scanner = std::make_shared<FakeScanner>();
};

TEST_F(ProcessRulesListsTest, FreshCacheServesWithNewIconsAndKeepsItsScanTime)
{
    const InstalledApp zoom { u"Zoom"_s, u"C:\\Zoom\\Zoom.exe"_s, u"Zoom.exe"_s, std::nullopt, QString() };
    runTask(m_cache->writeInstalledApps({ zoom.toJson() }, std::nullopt));
    const QDateTime scanned = *m_cache->installedAppsScannedAt();
    // At 23 hours the list still counts as fresh. The two hours added later make 25, which is
    // stale, so the limit lies in between.
    m_clock.advance(23h);
    m_scanner->icons[u"c:\\zoom\\zoom.exe"_s] = u"/icons/zoom.png"_s;

    InstalledAppsState state(m_cache, m_scanner);
    const auto apps = runTask(state.apps());
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].iconPath, u"/icons/zoom.png"_s);
    EXPECT_EQ(m_scanner->installedScans, 0);
    // The icon is also written back to the cache, not just added to the list handed out.
    EXPECT_EQ(InstalledApp::fromJson(m_cache->readInstalledApps().at(0)).iconPath, u"/icons/zoom.png"_s);
    EXPECT_EQ(m_cache->installedAppsScannedAt(), scanned) << "an icon refresh is not a new scan";

    // Two more hours: the cache is stale and a new scan replaces it.
    m_clock.advance(2h);
    m_scanner->installed = { zoom, { u"git"_s, u"C:\\Git\\git.exe"_s, u"git.exe"_s, std::nullopt, QString() } };
    // A second state over the same cache, so its choice to scan rests on the stored list and its
    // time.
    InstalledAppsState later(m_cache, m_scanner);
    EXPECT_EQ(runTask(later.apps()).size(), 2u);
    EXPECT_EQ(m_scanner->installedScans, 1);
    EXPECT_EQ(m_cache->installedAppsScannedAt(), m_clock.nowUtc());
}

TEST_F(ProcessRulesListsTest, AScanThatEndsAfterTheStoreIsGoneFailsInsteadOfWritingIntoIt)
{
    m_scanner->holdOn = &m_clock;
    m_scanner->installed = { { u"git"_s, u"C:\\Git\\git.exe"_s, u"git.exe"_s, std::nullopt, QString() } };
    InstalledAppsState state(m_cache, m_scanner);
    // The task runs up to the sleep inside the scan and stays suspended there. Waiting for it with
    // runTask at this point would hang, since the clock moves just two lines below.
    auto loading = state.apps();
    m_store.reset(); // the store and its boxes go while the scan runs, as when the app ends
    // Exactly the hour the double sleeps: the scan now returns its list and the state goes on to a
    // cache whose box no longer exists.
    m_clock.advance(1h);
    EXPECT_THROW(runTask(std::move(loading)), StateError);
}

TEST_F(ProcessRulesListsTest, RunningProcessesOnePerNamePreferringOneWithAnIcon)
{
    m_scanner->running = { { u"chrome.exe"_s, 1, u"C:\\a\\chrome.exe"_s, QString() }, { u"b.exe"_s, 2, QString(), QString() },
        { u"Chrome.exe"_s, 3, u"C:\\a\\chrome.exe"_s, u"/icons/c.png"_s }, { u"A.exe"_s, 4, QString(), QString() } };
    RunningProcessesState state(m_scanner);
    const auto processes = runTask(state.processes());
    // chrome.exe and Chrome.exe count as one name, which leaves three of the four processes.
    ASSERT_EQ(processes.size(), 3u);
    EXPECT_EQ(processes[0].name, u"A.exe"_s);
    // Id 3 replaces id 1 because it has an icon, although it comes later in the listing. It sorts
    // last, after A.exe and b.exe.
    EXPECT_EQ(processes[2].processId, 3);
    // Answered from the list already held, so the scan count stays at 1 until refresh() is called.
    runTask(state.processes());
    EXPECT_EQ(m_scanner->runningScans, 1);
    state.refresh();
    runTask(state.processes());
    EXPECT_EQ(m_scanner->runningScans, 2);
}

TEST_F(ProcessRulesListsTest, RuleIconsThroughPathInstalledOrRunningPrograms)
{
    const auto make = [](const char *id, RuleMatchType type, const char *value, std::optional<QString> exe,
                          std::optional<QString> icon) {
        // The constructor takes the icon before the executable, the reverse of this helper's
        // parameters. Both are optional strings, so a swap would compile unnoticed.
        return ProcessRule(u"App"_s, type, QString::fromLatin1(value), ProcessRuleAction::direct, std::nullopt,
            std::move(icon), std::move(exe), QString::fromLatin1(id));
    };
    // Each rule has a different source for its icon: its own executable, the path it matches, an
    // installed application, a running process, or the icon stored with it.
    const std::vector<ProcessRule> rules {
        make("by-exe", RuleMatchType::processName, "x.exe", u"C:\\X\\x.exe"_s, std::nullopt),
        make("by-path", RuleMatchType::processPath, "D:/Y/../Y/y.exe", std::nullopt, std::nullopt),
        make("installed", RuleMatchType::processName, "Zoom.exe", std::nullopt, std::nullopt),
        make("running", RuleMatchType::processName, "tg.exe", std::nullopt, std::nullopt),
        make("stored", RuleMatchType::processName, "none.exe", std::nullopt, u"/old/icon.png"_s),
    };
    // tg.exe is missing from the installed list passed below, so its path can come just from this
    // process.
    m_scanner->running = { { u"tg.exe"_s, 9, u"C:\\TG\\tg.exe"_s, QString() } };
    m_scanner->icons = { { u"c:\\x\\x.exe"_s, u"/i/x.png"_s }, { u"d:/y/../y/y.exe"_s, u"/i/y.png"_s },
        { u"c:\\zoom\\zoom.exe"_s, u"/i/zoom.png"_s }, { u"c:\\tg\\tg.exe"_s, u"/i/tg.png"_s } };
    // The icon map is keyed by the normalised path.
    m_scanner->icons[executablePathKey(u"D:/Y/../Y/y.exe"_s)] = u"/i/y.png"_s;
    const auto icons = runTask(resolveProcessRuleIcons(
        { { u"Zoom"_s, u"C:\\Zoom\\Zoom.exe"_s, u"Zoom.exe"_s, std::nullopt, QString() } }, rules, m_scanner));
    EXPECT_EQ(icons.at(u"by-exe"_s), u"/i/x.png"_s);
    EXPECT_EQ(icons.at(u"installed"_s), u"/i/zoom.png"_s);
    EXPECT_EQ(icons.at(u"running"_s), u"/i/tg.png"_s);
    // Nothing is installed or running under none.exe, so the rule falls back on the icon it was
    // saved with.
    EXPECT_EQ(icons.at(u"stored"_s), u"/old/icon.png"_s);
    // One running scan is made for the whole set of rules, not one for each.
    EXPECT_EQ(m_scanner->runningScans, 1);
}

} // namespace
} // namespace vesk
