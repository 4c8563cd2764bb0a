#pragma once

#include "client/core/state/provider_container.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace vesk {

// What the settings page needs to know of an app update.
struct AppUpdateOffer {
    bool hasUpdate = false;
    QString latestVersion;
};

// The settings page's way into the app's one update task: the update information of the task in hand (a
// download or installation under way, a downloaded package, or a failed task), the single-flight check, and
// the update dialog. GUI thread only.
class AppUpdateFrontEnd {
public:
    virtual ~AppUpdateFrontEnd() = default;
    virtual std::optional<AppUpdateOffer> currentTask() const = 0;
    // False when a check could only fail: the build has no host of the makers' API to ask.
    virtual bool checksUpdates() const { return true; }
    virtual QCoro::Task<AppUpdateOffer> check() = 0;
    virtual QCoro::Task<> showUpdateDialog(QWidget *context, AppUpdateOffer offer) = 0;
};

// The front end while the app carries no updater: there is no task, and a check fails with that reason.
class NoAppUpdater final : public AppUpdateFrontEnd {
public:
    std::optional<AppUpdateOffer> currentTask() const override { return std::nullopt; }
    QCoro::Task<AppUpdateOffer> check() override;
    QCoro::Task<> showUpdateDialog(QWidget *, AppUpdateOffer) override { co_return; }
};

// The front end over the app's update manager (defined by the updater's views).
std::shared_ptr<AppUpdateFrontEnd> makeAppUpdateFrontEnd(ProviderContainer &container);

inline const Provider<AppUpdateFrontEnd> appUpdateFrontEndProvider { "appUpdateFrontEnd",
    [](ProviderContainer &container) { return makeAppUpdateFrontEnd(container); } };

} // namespace vesk
