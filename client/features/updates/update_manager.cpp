/*
 * Runs checks, downloads and installations of updates as coroutines around one shared task state:
 * identity, package path, progress and cancel flag. install() goes through download(), which
 * reuses a kept package, joins a running transfer or starts one; then it verifies the file, runs
 * the hook and hands the package to the updater. Cancelling sets a flag that is tested between
 * these steps, and the task state is forgotten only when neither a download nor an installation is
 * left. The coroutines can outlive the manager, so after a wait they test a QPointer before
 * touching members.
 */
#include "client/features/updates/update_manager.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"

#include <QPointer>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

UpdateManager::UpdateManager(std::shared_ptr<AppUpdater> updater, Hooks hooks)
    : m_updater(std::move(updater))
    , m_hooks(std::move(hooks))
{ }

QString UpdateManager::noUpdateChecksText()
{
    return AppI18n::pickCurrent("This build of Vesk checks no updates", "此版本的 Vesk 不检查更新");
}

QCoro::Task<UpdateInfo> UpdateManager::check()
{
    if (!checksUpdates()) {
        throw StateError(noUpdateChecksText());
    }
    if (m_check) {
        const SharedFuture<UpdateInfo> shared = *m_check;
        auto joining = shared.wait();
        co_return co_await std::move(joining);
    }
    // N.B. a check that fails before its first wait has ended before it could be kept as the one in flight.
    const SharedFuture<UpdateInfo> shared(runCheck(QPointer<UpdateManager>(this), m_updater));
    // Keeping a finished check would leave m_check set for good, because runCheck() has already
    // done its reset, and later callers would get the old result.
    if (!shared.isDone()) {
        m_check = shared;
    }
    auto waiting = shared.wait();
    co_return co_await std::move(waiting);
}

// Static, with its own share of the updater, so a check can run on when the manager is destroyed;
// only the reset of m_check is skipped then.
QCoro::Task<UpdateInfo> UpdateManager::runCheck(QPointer<UpdateManager> self, std::shared_ptr<AppUpdater> updater)
{
    std::exception_ptr failure;
    UpdateInfo info;
    try {
        auto checking = updater->check();
        info = co_await std::move(checking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->m_check.reset();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return info;
}

bool UpdateManager::isPrepared(const UpdateInfo &info) const
{
    return m_prepared && m_identity == info.identity();
}

bool UpdateManager::isRunning(const UpdateInfo &info) const
{
    return m_identity == info.identity() && (m_download || m_installing);
}

std::optional<UpdateProgress> UpdateManager::progressFor(const UpdateInfo &info) const
{
    if (m_identity == info.identity()) {
        return m_progress;
    }
    return std::nullopt;
}

std::optional<UpdateInfo> UpdateManager::activeInfo() const
{
    // After a successful installation the package path is cleared and the phase is done, so no
    // task is active although m_info still holds the last update.
    const bool failed = m_progress && m_progress->phase == UpdatePhase::failed;
    if (m_download || m_installing || m_prepared || failed) {
        return m_info;
    }
    return std::nullopt;
}

void UpdateManager::setDialogOpen(bool open)
{
    if (m_dialogOpen != open) {
        m_dialogOpen = open;
        Q_EMIT changed();
    }
}

void UpdateManager::noteFailedInstallation(QString log)
{
    ConnectionLog::instance().record(u"ERROR"_s, u"update"_s,
        log.isEmpty()
            ? u"The installer could not install the update and started this version again"_s
            : u"The installer could not install the update and started this version again; its log: "_s + log);
    // An empty log still counts as an untold failure: the optional then holds an empty string,
    // which is not the same as nullopt.
    m_failedInstallation = std::move(log);
    Q_EMIT changed();
}

std::optional<QString> UpdateManager::takeFailedInstallation()
{
    // Emptied before changed() goes out, so a listener that takes the log again in response gets
    // none.
    std::optional<QString> taken = std::exchange(m_failedInstallation, std::nullopt);
    if (taken) {
        Q_EMIT changed();
    }
    return taken;
}

void UpdateManager::setProgress(UpdateProgress progress)
{
    m_progress = std::move(progress);
    Q_EMIT changed();
}

void UpdateManager::clearCancelledTask()
{
    // While work is under way the flag has to stay set for install() to find it at its next test;
    // the call at the end of that work does the forgetting.
    if (m_cancelled && !m_download && !m_installing) {
        m_identity.reset();
        m_info.reset();
        m_prepared.reset();
        m_progress.reset();
        m_cancelled = false;
    }
}

QCoro::Task<QString> UpdateManager::download(UpdateInfo info)
{
    if (m_download) {
        if (m_identity != info.identity()) {
            throw StateError(u"另一个版本正在下载，请稍后重试"_s);
        }
        const SharedFuture<QString> running = *m_download;
        auto joining = running.wait();
        co_return co_await std::move(joining);
    }
    if (m_prepared && m_identity == info.identity()) {
        co_return *m_prepared;
    }
    m_identity = info.identity();
    m_info = info;
    m_cancelled = false;
    m_prepared.reset();
    // A new token for each transfer, so a cancelled earlier one cannot end this one.
    m_token = std::make_shared<UpdateCancelToken>();
    m_progress = UpdateProgress {};
    // N.B. a download refused before its first wait has ended (and cleaned up) before it could be kept.
    const SharedFuture<QString> started(runDownload(info, m_token));
    // A finished download kept here would hold isDownloading() at true and make download() refuse
    // other versions.
    if (!started.isDone()) {
        m_download = started;
    }
    auto waiting = started.wait();
    co_return co_await std::move(waiting);
}

QCoro::Task<QString> UpdateManager::runDownload(UpdateInfo info, std::shared_ptr<UpdateCancelToken> token)
{
    QPointer<UpdateManager> self(this);
    AppUpdater::ProgressCallback onProgress = [self](const UpdateProgress &progress) {
        if (self) {
            self->setProgress(progress);
        }
    };
    std::exception_ptr failure;
    QString file;
    try {
        auto downloading = m_updater->download(info, token, std::move(onProgress));
        file = co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return file;
    }
    if (failure) {
        // Set directly instead of through setProgress(), so listeners hear of the end once, after
        // m_download and m_token are cleared.
        m_progress = UpdateProgress { UpdatePhase::failed, 0, 0, 0, errorText(failure) };
    } else {
        m_prepared = file;
        m_progress = UpdateProgress { UpdatePhase::done, info.sizeBytes, info.sizeBytes, 0, std::nullopt };
    }
    // Has to come before clearCancelledTask(), which does nothing while m_download is set.
    m_download.reset();
    m_token.reset();
    clearCancelledTask();
    Q_EMIT changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return file;
}

void UpdateManager::cancelDownload()
{
    // The token ends a running transfer; the flag reaches an installation that is past it. Without
    // either kind of work the state is dropped at once, a kept package path included.
    m_cancelled = true;
    if (m_token) {
        m_token->cancel();
    }
    clearCancelledTask();
    Q_EMIT changed();
}

QCoro::Task<> UpdateManager::install(UpdateInfo info)
{
    // A second call completes at once; it neither waits for the running installation nor reports
    // its result.
    if (m_installing) {
        co_return;
    }
    QPointer<UpdateManager> self(this);
    m_installing = true;
    bool hookStarted = false;
    std::exception_ptr failure;
    try {
        auto downloading = download(info);
        const QString file = co_await std::move(downloading);
        if (!self) {
            co_return;
        }
        // Needed even though the download succeeded: a reused package involves no token, and a
        // cancel can come too late for the transfer.
        if (m_cancelled) {
            throw StateError(u"Update cancelled"_s);
        }
        setProgress({ UpdatePhase::verifying, info.sizeBytes, info.sizeBytes, 0, std::nullopt });
        auto verifying = m_updater->verifyPackage(file, info);
        co_await std::move(verifying);
        if (!self) {
            co_return;
        }
        if (m_cancelled) {
            throw StateError(u"Update cancelled"_s);
        }
        setProgress({ UpdatePhase::installing, 0, 0, 0, std::nullopt });
        // Set before the hook is called, so a hook that fails halfway is followed by
        // afterFailedInstall as well.
        hookStarted = true;
        if (m_hooks.beforeInstall) {
            auto preparing = m_hooks.beforeInstall(info);
            co_await std::move(preparing);
        }
        if (!self) {
            co_return;
        }
        if (m_cancelled) {
            throw StateError(u"Update cancelled"_s);
        }
        auto installing = m_updater->install(file, info.format);
        co_await std::move(installing);
        if (!self) {
            co_return;
        }
        m_prepared.reset();
        setProgress({ UpdatePhase::done, 0, 0, 0, std::nullopt });
    } catch (...) {
        // C++ allows no co_await inside a handler, so the failure is kept and the recovery, which
        // waits, runs below.
        failure = std::current_exception();
    }
    if (failure && self) {
        // Read before the phase is overwritten with failed, so an error in the package check is
        // logged as "verifying failed: ...".
        const QString phase = m_progress ? updatePhaseName(m_progress->phase) : u"starting"_s;
        ConnectionLog::instance().record(u"ERROR"_s, u"update"_s, phase + u" failed: "_s + errorText(failure));
        if (hookStarted && m_hooks.afterFailedInstall) {
            try {
                auto recovering = m_hooks.afterFailedInstall();
                co_await std::move(recovering);
            } catch (...) {
                // Recovery is best effort; the installation's own failure is what the user sees.
            }
        }
    }
    if (!self) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    if (failure) {
        // The package is dropped after any failure, so the next attempt downloads it again.
        m_prepared.reset();
        m_progress = UpdateProgress { UpdatePhase::failed, 0, 0, 0, errorText(failure) };
    }
    // Must be false before clearCancelledTask(). A cancel during verification thus first gives the
    // failed progress and then loses it with the rest of the task, while the caller still gets the
    // "Update cancelled" error.
    m_installing = false;
    clearCancelledTask();
    Q_EMIT changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace vesk
