#pragma once

#include "client/features/settings/ui/app_update_front_end.h"
#include "client/features/updates/update_info.h"

#include <memory>
#include <optional>

namespace vesk {

class UpdateManager;

// The settings page's way into the update manager: the task in hand, the shared check and the dialog.
class UpdateManagerFrontEnd final : public AppUpdateFrontEnd {
public:
    explicit UpdateManagerFrontEnd(std::shared_ptr<UpdateManager> manager);

    std::optional<AppUpdateOffer> currentTask() const override;
    bool checksUpdates() const override;
    QCoro::Task<AppUpdateOffer> check() override;
    QCoro::Task<> showUpdateDialog(QWidget *context, AppUpdateOffer offer) override;

private:
    std::shared_ptr<UpdateManager> m_manager;
    // The last answer of check(), which the dialog is opened for.
    std::optional<UpdateInfo> m_checked;
};

} // namespace vesk
