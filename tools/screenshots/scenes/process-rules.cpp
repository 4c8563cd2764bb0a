// The process routing page with rules and empty, and the application picker on each tab and on step two.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/storage/process_rules_cache.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTabBar>

namespace vesk::shots {
namespace {

// Installed and running programs as a scan of a typical machine would list them (no real scan).
class FixtureScanner final : public ProcessScanner {
public:
    // Five of the six names also occur in scanInstalled(); explorer.exe is the one that appears
    // only as running. Keep the spelling equal in both lists when changing them.
    QCoro::Task<std::vector<RunningProcess>> scanRunning() override
    {
        return ready(std::vector<RunningProcess> { { QStringLiteral("chrome.exe"), 4120, {}, {} },
            { QStringLiteral("Code.exe"), 5088, {}, {} }, { QStringLiteral("explorer.exe"), 1312, {}, {} },
            { QStringLiteral("Spotify.exe"), 7720, {}, {} }, { QStringLiteral("Telegram.exe"), 9004, {}, {} },
            { QStringLiteral("WeChat.exe"), 6612, {}, {} } });
    }
    // Builds the list from pairs of display name and executable, so that a new program needs one
    // pair and its path follows from it.
    QCoro::Task<std::vector<InstalledApp>> scanInstalled() override
    {
        std::vector<InstalledApp> apps;
        const std::vector<std::pair<QString, QString>> names { { QStringLiteral("Google Chrome"), QStringLiteral("chrome.exe") },
            { QStringLiteral("Visual Studio Code"), QStringLiteral("Code.exe") },
            { QStringLiteral("Telegram Desktop"), QStringLiteral("Telegram.exe") },
            { QStringLiteral("WeChat"), QStringLiteral("WeChat.exe") }, { QStringLiteral("Spotify"), QStringLiteral("Spotify.exe") },
            { QStringLiteral("Steam"), QStringLiteral("steam.exe") }, { QStringLiteral("Mozilla Firefox"), QStringLiteral("firefox.exe") },
            { QStringLiteral("Microsoft Teams (work or school)"), QStringLiteral("ms-teams.exe") },
            { QStringLiteral("Zoom Workplace"), QStringLiteral("Zoom.exe") }, { QStringLiteral("Discord"), QStringLiteral("Discord.exe") },
            { QStringLiteral("Notion"), QStringLiteral("Notion.exe") }, { QStringLiteral("OBS Studio"), QStringLiteral("obs64.exe") } };
        for (const auto &[name, process] : names) {
            // The path is put together from both halves: "Steam" and "steam.exe" give C:\Program
            // Files\Steam\steam.exe. The file need not exist.
            apps.push_back({ name, QStringLiteral("C:\\Program Files\\") + name + QLatin1Char('\\') + process, process,
                std::nullopt, {} });
        }
        return ready(std::move(apps));
    }
    // An empty map for whatever is asked, so the pictures do not depend on icons found on this
    // machine.
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList) override
    {
        return ready(std::map<QString, QString> {});
    }
    // Turns a plain value into a task that is already finished, since a QCoro task starts at once
    // and nothing here suspends. The value is taken by copy or move into the coroutine frame, so
    // callers may pass temporaries.
    template<typename T> static QCoro::Task<T> ready(T value) { co_return value; }
};

// Shortens the constructor call for the fixtures. The match type comes last here so that it can
// default to the process name, while the constructor takes it second; the two trailing optional
// values stay empty.
ProcessRule rule(const QString &name, const QString &value, ProcessRuleAction action, std::optional<QString> target,
    RuleMatchType type = RuleMatchType::processName)
{
    return ProcessRule(name, type, value, action, std::move(target), std::nullopt, std::nullopt);
}

// With filled false this takes one picture of the page and returns. With filled true it first adds
// the rules, then goes on through the picker's tabs to its second step.
void shootProcessRules(SceneContext &context, bool filled)
{
    const auto container = context.container;
    // Replaced before the app is built, so that the picker gets the fixture and no real scan runs.
    container->overrideWith<ProcessScanner>(processScannerProvider, std::make_shared<FixtureScanner>());
    // The shared store may hold this machine's own programs from an earlier scene's scan: the picker shows the
    // fixture's instead.
    await(container->read(processRulesCacheProvider)->writeInstalledApps({}, std::nullopt));
    // Guarded by the empty check because the steps inside are not repeatable: a second pass would
    // add the four rules again and toggle the second one back.
    if (filled && container->read(processRulesProvider)->rules().empty()) {
        // The four rules differ on purpose: a proxy rule matched by name, a direct one without a
        // target, a proxy one matched by full path, and a reject rule with an empty name, which
        // shows how the page labels a rule that has none.
        std::vector<ProcessRule> rules { rule(QStringLiteral("Google Chrome"), QStringLiteral("chrome.exe"), ProcessRuleAction::proxy, QStringLiteral("Auto")),
            rule(QStringLiteral("WeChat"), QStringLiteral("WeChat.exe"), ProcessRuleAction::direct, std::nullopt),
            rule(QStringLiteral("Telegram Desktop"), QStringLiteral("C:\\Program Files\\Telegram Desktop\\Telegram.exe"),
                ProcessRuleAction::proxy, QStringLiteral("Fallback"), RuleMatchType::processPath),
            rule(QString(), QStringLiteral("adtracker.exe"), ProcessRuleAction::reject, std::nullopt) };
        await(container->read(processRulesProvider)->addBatch(std::move(rules)));
        // The id is read back from the stored list because rule() takes none. Index 1 is the
        // second rule, so the batch has to be awaited first; toggling it puts one rule in a
        // different state from the others.
        await(container->read(processRulesProvider)->toggleEnabled(container->read(processRulesProvider)->rules()[1].id));
        await(container->read(processRoutingEnabledProvider)->setEnabled(true));
    }
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/process-rules"));
    spin(200);
    context.shooter.save(app, context.name(filled ? QStringLiteral("process-rules") : QStringLiteral("process-rules-empty")));
    if (!filled) {
        return;
    }
    if (auto *add = app.findChild<QAbstractButton *>(QStringLiteral("process-rules-add"))) {
        add->click();
    }
    // The picker and its tabs can be looked up only once it is open, so this wait has to come
    // before the search for the tab bar.
    spinUntil([&] { return app.findChild<QWidget *>(QStringLiteral("installed-apps-grid")) != nullptr; });
    spin(100);
    auto *tabs = app.findChild<QTabBar *>(QStringLiteral("app-picker-tabs"));
    context.shooter.save(app, context.name(QStringLiteral("picker-installed")));
    if (tabs) {
        // Tabs are chosen by position: 0 is the installed list the picker opens on, 1 the running
        // programs, 2 the manual entry. Reordering them in the picker would put the wrong picture
        // under each name.
        tabs->setCurrentIndex(1);
        spin(300);
        context.shooter.save(app, context.name(QStringLiteral("picker-running")));
        tabs->setCurrentIndex(2);
        if (auto *manual = app.findChild<QLineEdit *>(QStringLiteral("app-picker-manual-input"))) {
            manual->setText(QStringLiteral("C:\\Tools\\sync-agent.exe"));
            // setText() does not emit returnPressed, so the signal is invoked by name to enter the
            // path as the Enter key would.
            QMetaObject::invokeMethod(manual, "returnPressed");
        }
        spin(100);
        context.shooter.save(app, context.name(QStringLiteral("picker-manual")));
    }
    if (auto *next = app.findChild<QAbstractButton *>(QStringLiteral("app-picker-next"))) {
        next->click();
    }
    spin(200);
    context.shooter.save(app, context.name(QStringLiteral("picker-step2")));
}

// Registration happens as a side effect of initializing this constant. The lambda fixes the second
// argument, since a scene is called with the context alone.
const bool registered
    = registerScene(QStringLiteral("process-rules"), [](SceneContext &context) { shootProcessRules(context, true); });
const bool registeredEmpty = registerScene(
    QStringLiteral("process-rules-empty"), [](SceneContext &context) { shootProcessRules(context, false); });

} // namespace
} // namespace vesk::shots
