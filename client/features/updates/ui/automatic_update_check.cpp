/*
 * Turns window and application events into update checks and into offers in the update dialog.
 * Showing the widget, activating the application or activating the watched window leads through
 * trigger() to check(), a coroutine that first tells of a failed installation, then reads the
 * settings, then offers an update already at hand, and only after that asks the manager for a new
 * check. m_busy is set while check() awaits, so triggers that arrive meanwhile return at once. The
 * widget can be destroyed during a wait, so a QPointer to it is tested before members are used
 * again.
 */
#include "client/features/updates/ui/automatic_update_check.h"

#include "client/core/async/clock.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/updates/ui/update_dialog.h"
#include "client/features/updates/update_providers.h"
#include "client/ui/window/desktop_window_visibility.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QVBoxLayout>

namespace vesk {

namespace {

// Milliseconds, counted from the start of the last request whether or not it succeeded.
constexpr qint64 kMinimumGapMs = 60'000;

} // namespace

// A null clock selects the system clock. A clock passed in is held as a plain pointer and must
// outlive this widget.
AutomaticUpdateCheck::AutomaticUpdateCheck(
    ProviderContainer &container, QWidget *child, QWidget *parent, Clock *clock, VisibilityQuestion visible)
    : QWidget(parent)
    , m_container(&container)
    , m_child(child)
    , m_clock(clock ? clock : &systemClock())
    , m_visible(std::move(visible))
{
    setObjectName(QStringLiteral("automatic-update-check"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (child) {
        layout->addWidget(child);
    }
    // The cast yields null under a plain QCoreApplication, and this trigger then does not exist.
    // Using this as the context object ends the connection with the widget.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                trigger();
            }
        });
    }
}

AutomaticUpdateCheck::~AutomaticUpdateCheck()
{
    if (m_watchedWindow) {
        m_watchedWindow->removeEventFilter(this);
    }
}

void AutomaticUpdateCheck::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The enclosing window is looked up on show because the parent chain may still change after
    // construction. A later show under another window moves the filter there, and a widget that is
    // its own window gets none.
    QWidget *top = window();
    if (top && top != this && top != m_watchedWindow) {
        if (m_watchedWindow) {
            m_watchedWindow->removeEventFilter(this);
        }
        m_watchedWindow = top;
        top->installEventFilter(this);
    }
    if (!m_firstFrameSeen) {
        m_firstFrameSeen = true;
        // After the first frame has been drawn.
        QTimer::singleShot(0, this, &AutomaticUpdateCheck::trigger);
    }
}

bool AutomaticUpdateCheck::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only observed: the base result is returned, so the window still receives it.
    if (watched == m_watchedWindow && event->type() == QEvent::WindowActivate) {
        trigger();
    }
    return QWidget::eventFilter(watched, event);
}

void AutomaticUpdateCheck::trigger()
{
    // The returned task is dropped. A QCoro task starts at once and runs on without its handle, so
    // check() can outlive both this call and the widget.
    check();
}

QCoro::Task<> AutomaticUpdateCheck::check()
{
    QPointer<AutomaticUpdateCheck> self(this);
    // Offering awaits the closing of the dialog, so m_busy also blocks checks for as long as a
    // dialog opened from here is up.
    if (m_busy || !m_container || m_container->isDisposed()) {
        co_return;
    }
    // Only a start that noted a failed installation has made the manager by now.
    if (m_container->contains(&updateManagerProvider)) {
        std::shared_ptr<UpdateManager> noted = m_container->read(updateManagerProvider);
        if (noted->failedInstallation()) {
            m_busy = true;
            auto telling = tellFailedInstallation(noted);
            co_await std::move(telling);
            if (!self) {
                co_return;
            }
            m_busy = false;
            if (m_container->isDisposed()) {
                co_return;
            }
        }
    }
    std::shared_ptr<UpdateManager> manager;
    bool autoDownload = false;
    try {
        std::shared_ptr<AppStorage> storage = m_container->read(appStorageProvider);
        if (!storage->autoCheckUpdate()) {
            // With automatic checks off, an offer kept in m_pending is not shown either.
            co_return;
        }
        autoDownload = storage->autoDownloadUpdate();
        manager = m_container->read(updateManagerProvider);
    } catch (...) {
        co_return; // no settings or no updater in this scope: nothing to check
    }
    if (!manager->checksUpdates()) {
        co_return; // no host of the makers' API to ask: a check could only fail
    }

    // A waiting offer comes before the one-minute test, so showing the window again soon after the
    // request still brings it up. It is passed by value, so the reset inside offerIfVisible() does
    // not touch the argument.
    if (m_pending) {
        m_busy = true;
        auto offering = offerIfVisible(manager, *m_pending);
        co_await std::move(offering);
        if (self) {
            m_busy = false;
        }
        co_return;
    }
    if (autoDownload) {
        if (const std::optional<UpdateInfo> active = manager->activeInfo(); active && !manager->isRunning(*active)) {
            const std::optional<UpdateProgress> progress = manager->progressFor(*active);
            // A finished or failed download goes to the dialog without a new request. An active
            // update that is neither falls through to the normal check.
            if (manager->isPrepared(*active) || (progress && progress->phase == UpdatePhase::failed)) {
                m_busy = true;
                auto offering = offerIfVisible(manager, *active);
                co_await std::move(offering);
                if (self) {
                    m_busy = false;
                }
                co_return;
            }
        }
    }
    const QDateTime now = m_clock->nowUtc();
    // After a request at 12:00:00.000, a trigger 59,999 ms later returns here and one 60,000 ms
    // later passes.
    if (m_lastRequest && m_lastRequest->msecsTo(now) < kMinimumGapMs) {
        co_return;
    }
    // Noted before the await, so a failed request uses up the minute too.
    m_lastRequest = now;
    m_busy = true;
    try {
        auto checking = manager->check();
        const UpdateInfo info = co_await std::move(checking);
        if (self && info.hasUpdate && !manager->dialogOpen()
            && !manager->offeredIdentities().contains(info.identity())) {
            if (autoDownload) {
                try {
                    auto downloading = manager->download(info);
                    co_await std::move(downloading);
                } catch (...) {
                    // The dialog shows the failure.
                }
            }
            // Tested again because the download was awaited. A failed download also arrives here
            // and is still offered.
            if (self) {
                auto offering = offerIfVisible(manager, info);
                co_await std::move(offering);
            }
        }
    } catch (...) {
        // Automatic checks fail silently and try again at a later trigger.
    }
    if (self) {
        m_busy = false;
    }
}

QCoro::Task<bool> AutomaticUpdateCheck::mainWindowVisible()
{
    // The awaits stand inside the try, so an exception from the awaited answer is caught as well
    // and counts as visible.
    try {
        if (m_visible) {
            auto asking = m_visible();
            co_return co_await std::move(asking);
        }
        std::shared_ptr<WindowManager> window = mainWindowManager();
        if (!window) {
            co_return true;
        }
        auto asking = window->isVisible();
        co_return co_await std::move(asking);
    } catch (...) {
        co_return true;
    }
}

QCoro::Task<> AutomaticUpdateCheck::tellFailedInstallation(std::shared_ptr<UpdateManager> manager)
{
    QPointer<AutomaticUpdateCheck> self(this);
    if (manager->dialogOpen()) {
        co_return; // told at a later trigger
    }
    auto asking = mainWindowVisible();
    const bool visible = co_await std::move(asking);
    if (!self || !visible || manager->dialogOpen()) {
        co_return; // hidden in the tray: told when the window is shown and activated
    }
    // Taken only after the tests above, so that an early return leaves the note for a later
    // trigger.
    const std::optional<QString> log = manager->takeFailedInstallation();
    if (!log) {
        co_return;
    }
    auto showing = showFailedUpdateNotice(this, manager, *log);
    co_await std::move(showing);
}

QCoro::Task<> AutomaticUpdateCheck::offerIfVisible(std::shared_ptr<UpdateManager> manager, UpdateInfo info)
{
    QPointer<AutomaticUpdateCheck> self(this);
    if (manager->dialogOpen() || manager->offeredIdentities().contains(info.identity())) {
        co_return;
    }
    auto asking = mainWindowVisible();
    const bool visible = co_await std::move(asking);
    if (!self) {
        co_return;
    }
    if (!visible) {
        m_pending = info;
        co_return;
    }
    // Asked a second time because another dialog may have opened, or this update been offered,
    // during the wait for the visibility.
    if (manager->dialogOpen() || manager->offeredIdentities().contains(info.identity())) {
        co_return;
    }
    // Cleared before the dialog opens, so pendingOffer() is empty while the user decides.
    m_pending.reset();
    auto showing = showUpdateDialog(this, manager, info);
    co_await std::move(showing);
}

} // namespace vesk
