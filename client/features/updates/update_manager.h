#pragma once

#include "client/core/async/shared_future.h"
#include "client/core/state/notifier.h"
#include "client/features/updates/app_updater.h"

#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vesk {

// The one update task of the app: which version is being fetched, its progress, the verified package, the
// cancellation; the dialogs, the automatic check and the settings page all work through it. One check,
// one download and one installation at a time. Emits changed() after every change. Event-loop thread only.
class UpdateManager : public Notifier {
    Q_OBJECT
public:
    struct Hooks {
        // Awaited before the installer starts (records the resume intent, stops the core).
        std::function<QCoro::Task<>(UpdateInfo)> beforeInstall;
        // Awaited after an installation failed once beforeInstall had started (withdraws and reconnects).
        std::function<QCoro::Task<>()> afterFailedInstall;
        // Whether the makers' API has a host to ask; empty: it has.
        std::function<bool()> hasApiHost;
    };

    UpdateManager(std::shared_ptr<AppUpdater> updater, Hooks hooks);

    // Whether updates can be checked at all: without a host of the makers' API a check could only fail.
    bool checksUpdates() const { return !m_hooks.hasApiHost || m_hooks.hasApiHost(); }
    // The text that says so, in the active language.
    static QString noUpdateChecksText();
    // The check in flight, shared by every caller; fails with noUpdateChecksText() when !checksUpdates().
    QCoro::Task<UpdateInfo> check();
    // Joins the download of the same update, reuses its verified package, or starts one; a download of
    // another version while one runs fails with "另一个版本正在下载，请稍后重试".
    QCoro::Task<QString> download(UpdateInfo info);
    // Download (or reuse), verify again, beforeInstall, install. Completes when the installation ended
    // (in practice only for Debian and RPM packages); every failure is logged and shown in the progress.
    QCoro::Task<> install(UpdateInfo info);
    void cancelDownload();

    static QString identity(const UpdateInfo &info) { return info.identity(); }
    bool isPrepared(const UpdateInfo &info) const;
    bool isRunning(const UpdateInfo &info) const;
    std::optional<UpdateProgress> progressFor(const UpdateInfo &info) const;
    // The task the views show instead of a newly found update: a download or installation under way, a
    // verified package, or a failed task.
    std::optional<UpdateInfo> activeInfo() const;
    std::optional<UpdateProgress> progress() const { return m_progress; }
    bool isInstalling() const { return m_installing; }
    bool isDownloading() const { return m_download.has_value(); }

    // An update dialog is showing (one at a time in the whole app).
    bool dialogOpen() const { return m_dialogOpen; }
    void setDialogOpen(bool open);
    // The installer could not install an update and started this version again: `log` is its log file, empty
    // when it named none. Logged at once (ERROR, "update"); the views tell the user once, taking it.
    void noteFailedInstallation(QString log);
    // The log of such an installation while the user has not been told of it yet, else none.
    const std::optional<QString> &failedInstallation() const { return m_failedInstallation; }
    // Gives the untold failed installation's log once, and none from then on.
    std::optional<QString> takeFailedInstallation();

    // Identities already shown in an update dialog during this run.
    const QSet<QString> &offeredIdentities() const { return m_offered; }
    void markOffered(const QString &identity) { m_offered.insert(identity); }

    AppUpdater &updater() const { return *m_updater; }

private:
    static QCoro::Task<UpdateInfo> runCheck(QPointer<UpdateManager> self, std::shared_ptr<AppUpdater> updater);
    QCoro::Task<QString> runDownload(UpdateInfo info, std::shared_ptr<UpdateCancelToken> token);
    void setProgress(UpdateProgress progress);
    void clearCancelledTask();

    std::shared_ptr<AppUpdater> m_updater;
    Hooks m_hooks;
    std::optional<SharedFuture<UpdateInfo>> m_check;
    std::optional<SharedFuture<QString>> m_download;
    std::optional<QString> m_identity;
    std::optional<UpdateInfo> m_info;
    std::optional<QString> m_prepared;
    std::shared_ptr<UpdateCancelToken> m_token;
    bool m_cancelled = false;
    std::optional<UpdateProgress> m_progress;
    bool m_dialogOpen = false;
    bool m_installing = false;
    QSet<QString> m_offered;
    std::optional<QString> m_failedInstallation;
};

} // namespace vesk
