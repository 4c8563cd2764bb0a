// The settings page: each section in turn, the log viewer with a day's lines and its problems filter, and a
// failed read of the sign-in entry.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/features/settings/state/launch_at_sign_in.h"
#include "client/features/settings/ui/settings_screen.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>

namespace vesk::shots {
namespace {

// The sign-in entry as the scene wants it, without touching the system's.
class FixtureRegistration final : public StartupRegistrationService {
public:
    explicit FixtureRegistration(bool readable)
        : m_readable(readable)
    { }
    // The body is a coroutine, so the exception is stored in the task and reaches the caller when
    // it awaits the result, not at the call itself.
    QCoro::Task<bool> isEnabled() override
    {
        if (!m_readable) {
            throw AppException(QStringLiteral("Access denied"));
        }
        co_return true;
    }
    // Both report true and change nothing, so isEnabled() gives the same answer after either of
    // them.
    QCoro::Task<bool> enable() override { co_return true; }
    QCoro::Task<bool> disable() override { co_return true; }

private:
    bool m_readable;
};

// Replaces the content of the process log with nine fixed lines. Clearing comes first and is
// awaited, so that lines from an earlier scene, or from the other settings scene, do not mix with
// these.
void fillLog()
{
    auto log = processConnectionLog();
    await(log->clear());
    // Two warnings and one error among six INFO lines, so that the problems filter visibly
    // shortens the list. Keep some of each when editing.
    const std::vector<std::tuple<const char *, const char *, const char *>> lines {
        { "INFO", "application", "Application started 0.1.0 (1)" },
        { "INFO", "connection", "Connecting through Tokyo · Premium 01" },
        { "INFO", "mihomo", "Core ready on 127.0.0.1:7890 after 1.4 s" },
        { "WARNING", "proxy", "System proxy was changed by another program; restored" },
        { "INFO", "connection", "Connected in 2.1 s" },
        { "ERROR", "mihomo", "Health check failed: dial tcp 203.0.113.7:443: i/o timeout" },
        { "INFO", "mihomo", "Recovered after restarting the core" },
        { "WARNING", "update", "Update check postponed: network unreachable" },
        { "INFO", "tray", "Tray menu rebuilt with 12 nodes" },
    };
    for (const auto &[level, category, message] : lines) {
        // The message is read as UTF-8 because one holds a middle dot, which Latin-1 would turn
        // into two characters; level and category are plain ASCII.
        log->record(QString::fromLatin1(level), QString::fromLatin1(category), QString::fromUtf8(message));
    }
}

void shootSettings(SceneContext &context, bool readable, const QString &base)
{
    // Set only when empty, so a version the tool already has is kept. The value agrees with the
    // first log line.
    if (QCoreApplication::applicationVersion().isEmpty()) {
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    }
    auto container = context.container;
    container->overrideWith<StartupRegistrationService>(
        startupRegistrationServiceProvider, std::make_shared<FixtureRegistration>(readable));
    fillLog();
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/settings"));
    auto *page = qobject_cast<SettingsScreen *>(app.outlet()->currentPage());
    if (!page) {
        return;
    }
    spin(300);
    // The unreadable entry concerns one section only: index 3, the place of "startup" in the names
    // below. Both must move together if the page's order changes.
    if (!readable) {
        page->scrollArea()->ensureWidgetVisible(page->sections()[3], 0, 0);
        spin(200);
        context.shooter.save(app, context.name(base));
        return;
    }
    // One name for each section, in the page's order. The loop runs over sections() and indexes
    // this list, so a new section needs its name added here.
    const QStringList names { QStringLiteral("account"), QStringLiteral("network"), QStringLiteral("logs"),
        QStringLiteral("startup"), QStringLiteral("update"), QStringLiteral("about") };
    for (qsizetype i = 0; i < page->sections().size(); ++i) {
        QScrollArea *scroll = page->scrollArea();
        // Leaves 12 pixels above the section: one at y 500 scrolls to 488. For a section at 0 the
        // value would be -12, which the scroll bar limits to its minimum.
        scroll->verticalScrollBar()->setValue(page->sections()[i]->y() - 12);
        spin(150);
        context.shooter.save(app, context.name(base + QStringLiteral("-") + names[i]));
    }
    if (auto *open = app.findChild<QAbstractButton *>(QStringLiteral("open-connection-logs"))) {
        open->click();
    }
    spin(300);
    context.shooter.save(app, context.name(QStringLiteral("settings-logs-dialog")));
    if (auto *filter = app.findChild<QAbstractButton *>(QStringLiteral("connection-logs-errors-only"))) {
        filter->click();
    }
    spin(200);
    context.shooter.save(app, context.name(QStringLiteral("settings-logs-dialog-errors")));
    // Closed through its own button, with a short spin after it, so the dialog is handled before
    // the app is destroyed.
    if (auto *close = app.findChild<QAbstractButton *>(QStringLiteral("connection-logs-close"))) {
        close->click();
    }
    spin(100);
}

const bool registered = registerScene(QStringLiteral("settings"),
    [](SceneContext &context) { shootSettings(context, true, QStringLiteral("settings")); });
// The same function with a registration that throws; it ends after one picture.
const bool registeredUnreadable = registerScene(QStringLiteral("settings-startup-unreadable"),
    [](SceneContext &context) { shootSettings(context, false, QStringLiteral("settings-startup-unreadable")); });

} // namespace
} // namespace vesk::shots
