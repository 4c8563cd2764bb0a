/*
 * Adapts the shared update manager to the small offer the settings page works with, which carries
 * just the update flag and the latest version. A check keeps its full answer here, and opening the
 * dialog later finds that answer again by the offer's version. A task the manager already has
 * takes precedence over it.
 */
#include "client/features/updates/ui/update_front_end.h"

#include "client/core/errors/app_exception.h"
#include "client/features/updates/ui/update_dialog.h"
#include "client/features/updates/update_manager.h"
#include "client/features/updates/update_providers.h"

namespace vesk {

namespace {

AppUpdateOffer offerOf(const UpdateInfo &info)
{
    return AppUpdateOffer { info.hasUpdate, info.latestVersion };
}

} // namespace

UpdateManagerFrontEnd::UpdateManagerFrontEnd(std::shared_ptr<UpdateManager> manager)
    : m_manager(std::move(manager))
{ }

std::optional<AppUpdateOffer> UpdateManagerFrontEnd::currentTask() const
{
    if (const std::optional<UpdateInfo> active = m_manager->activeInfo()) {
        return offerOf(*active);
    }
    return std::nullopt;
}

bool UpdateManagerFrontEnd::checksUpdates() const
{
    return m_manager->checksUpdates();
}

QCoro::Task<AppUpdateOffer> UpdateManagerFrontEnd::check()
{
    // The local copy keeps the manager alive while the check is suspended. This object must also
    // outlive the wait, because the answer is stored in it.
    const std::shared_ptr<UpdateManager> manager = m_manager;
    auto checking = manager->check();
    const UpdateInfo info = co_await std::move(checking);
    m_checked = info;
    co_return offerOf(info);
}

QCoro::Task<> UpdateManagerFrontEnd::showUpdateDialog(QWidget *context, AppUpdateOffer offer)
{
    std::optional<UpdateInfo> info = m_manager->activeInfo();
    // With no active task, an offer for 2.1 after a check that answered 2.0 matches nothing and
    // ends in StateError.
    if (!info && m_checked && m_checked->latestVersion == offer.latestVersion) {
        info = m_checked;
    }
    if (!info) {
        throw StateError(QStringLiteral("No update information for version %1").arg(offer.latestVersion));
    }
    auto showing = vesk::showUpdateDialog(context, m_manager, *info);
    co_await std::move(showing);
}

std::shared_ptr<AppUpdateFrontEnd> makeAppUpdateFrontEnd(ProviderContainer &container)
{
    return std::make_shared<UpdateManagerFrontEnd>(container.read(updateManagerProvider));
}

} // namespace vesk
