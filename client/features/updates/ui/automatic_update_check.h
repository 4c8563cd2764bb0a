#pragma once

#include "client/features/updates/update_info.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vesk {

class Clock;
class ProviderContainer;
class UpdateManager;

// Shows its child unchanged and asks the update manager for a check after the first frame, whenever the
// app becomes active again and whenever the main window gains focus, at most once a minute, while
// "auto_check_update" is on. A found update is offered in the update dialog only while the main window is
// visible (otherwise at the next trigger, without a new request), at most once per run; with
// "auto_download_update" on it is downloaded first. Failures are dropped silently. Before any of that, and
// whatever the settings, an installation that failed before this start (UpdateManager::failedInstallation) is
// told once in FailedUpdateNotice, as soon as the main window is visible. GUI thread only.
class AutomaticUpdateCheck : public QWidget {
    Q_OBJECT
public:
    // Whether the main window is visible; a failure counts as visible. Empty: ask the app's main window.
    using VisibilityQuestion = std::function<QCoro::Task<bool>()>;

    AutomaticUpdateCheck(ProviderContainer &container, QWidget *child, QWidget *parent = nullptr,
        Clock *clock = nullptr, VisibilityQuestion visible = {});
    ~AutomaticUpdateCheck() override;

    QWidget *child() const { return m_child; }
    bool isBusy() const { return m_busy; }
    const std::optional<UpdateInfo> &pendingOffer() const { return m_pending; }
    // Runs one automatic check now (what every trigger does).
    QCoro::Task<> check();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> offerIfVisible(std::shared_ptr<UpdateManager> manager, UpdateInfo info);
    QCoro::Task<> tellFailedInstallation(std::shared_ptr<UpdateManager> manager);
    QCoro::Task<bool> mainWindowVisible();
    void trigger();

    QPointer<ProviderContainer> m_container;
    QWidget *m_child;
    Clock *m_clock;
    VisibilityQuestion m_visible;
    bool m_busy = false;
    bool m_firstFrameSeen = false;
    std::optional<QDateTime> m_lastRequest;
    std::optional<UpdateInfo> m_pending;
    QPointer<QWidget> m_watchedWindow;
};

} // namespace vesk
