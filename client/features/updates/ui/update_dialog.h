#pragma once

#include "client/features/updates/update_info.h"
#include "client/features/updates/update_progress.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace vesk {

class UpdateManager;

// "512 B", "1.5 KB", "12.3 MB" (the metrics of the progress view).
QString updateMetricBytes(qint64 bytes);
// "45s" below a minute, else "2m 5s".
QString updateEtaText(qint64 seconds);
// The lines of release notes as the notes card shows them: trimmed, empty ones left out, a leading "-" or
// "*" removed.
QStringList releaseNoteLines(const QString &notes);
// Opens the release page (the default browser); tests replace it. An empty launcher restores the default.
void setReleasePageLauncher(std::function<bool(const QUrl &)> launcher);

// The offer of an update ("update-offer"): versions, notes, size and date, and the buttons "查看详情"
// ("update-details"), "稍后" ("update-postpone", not for a forced update) and the main button
// ("update-install"). Its texts are Chinese in every UI language.
class UpdateOfferBody : public QWidget {
    Q_OBJECT
public:
    UpdateOfferBody(const UpdateInfo &info, QWidget *parent = nullptr);
    void setPrepared(bool prepared);

Q_SIGNALS:
    void postponeClicked();
    void updateClicked();
    void releasePageClicked();

private:
    UpdateInfo m_info;
    QLabel *m_title;
    QPushButton *m_install;
};

// The progress of download, verification and installation ("update-progress"), with "取消下载"
// ("update-cancel") and "后台下载" ("update-background") while it runs, "关闭" ("update-close") and "重试"
// ("update-retry") after a failure, and a closing line once the installer took over.
class UpdateProgressScreen : public QWidget {
    Q_OBJECT
public:
    UpdateProgressScreen(const UpdateInfo &info, QWidget *parent = nullptr);
    void setProgress(const UpdateProgress &progress);

Q_SIGNALS:
    void cancelClicked();
    void backgroundClicked();
    void retryClicked();

private:
    UpdateInfo m_info;
    QLabel *m_icon;
    QLabel *m_title;
    QLabel *m_line;
    QProgressBar *m_bar;
    QWidget *m_metrics;
    QLabel *m_received;
    QLabel *m_total;
    QLabel *m_rate;
    QLabel *m_remaining;
    QWidget *m_running;
    QWidget *m_failed;
    QLabel *m_finished;
};

// The update dialog's content ("update-dialog"): the offer, or the progress view once the update was asked
// for here, while this update's task runs, or after it failed. Follows the manager live; all state is the
// manager's. GUI thread only.
class UpdateDialog : public QWidget {
    Q_OBJECT
public:
    UpdateDialog(std::shared_ptr<UpdateManager> manager, UpdateInfo info, QWidget *parent = nullptr);

    const UpdateInfo &info() const { return m_info; }
    bool showsProgress() const;

Q_SIGNALS:
    // The dialog asks to be closed (postpone, cancel, background, or the hand-over to the system ended).
    void closeRequested();

private:
    void refresh();
    QCoro::Task<> startUpdate();
    void cancel();
    void openReleasePage();

    std::shared_ptr<UpdateManager> m_manager;
    UpdateInfo m_info;
    bool m_started = false;
    bool m_wasInstalling = false;
    QStackedLayout *m_stack;
    UpdateOfferBody *m_offer;
    UpdateProgressScreen *m_progress;
};

// What the user is told after the installer could not install an update and started this version again
// ("update-failed-notice": title "update-failed-title", text "update-failed-message", the installer's log
// "update-failed-log" when there is one, button "update-failed-close"), in the window's language.
class FailedUpdateNotice : public QWidget {
    Q_OBJECT
public:
    explicit FailedUpdateNotice(const QString &log, QWidget *parent = nullptr);

Q_SIGNALS:
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    QString m_log;
    QLabel *m_title;
    QLabel *m_message;
    QPushButton *m_close;
};

// Shows FailedUpdateNotice for `log` (empty: the installer named no log) over the window of `context` and
// completes once it has closed; counts as the manager's open update dialog meanwhile. Does nothing while another
// update dialog is open. Escape closes it; a click beside it does not.
QCoro::Task<> showFailedUpdateNotice(QWidget *context, std::shared_ptr<UpdateManager> manager, QString log);

// Opens the update dialog for `info` over the window of `context` (or for the task the manager already
// runs) and completes once it has closed. Does nothing while another update dialog is open. A click beside
// it never closes it; Escape closes it like "后台下载", except for a forced update.
QCoro::Task<> showUpdateDialog(QWidget *context, std::shared_ptr<UpdateManager> manager, UpdateInfo info);

} // namespace vesk
