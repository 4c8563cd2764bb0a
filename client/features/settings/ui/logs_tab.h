#pragma once

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedLayout;

namespace vesk {

class ConnectionLog;
class ProviderContainer;

// Asks the user where to save the exported log ("Log" files: *.log, *.txt), offering `suggestedName`; none when
// the user cancels. Tests replace it.
using LogSaveLocationPicker
    = std::function<QCoro::Task<std::optional<QString>>(QWidget *context, QString suggestedName)>;
void setLogSaveLocationPicker(LogSaveLocationPicker picker);

// The export's suggested file name for `now` (UTC): "Vesk-connection-<ISO time with '-' for ':'>.log".
QString connectionLogExportName(const QDateTime &now);

// "Logs": one row that opens the log viewer, with its button "open-connection-logs". GUI thread only.
class LogsTab : public QWidget {
    Q_OBJECT
public:
    explicit LogsTab(ProviderContainer &container, QWidget *parent = nullptr);

private:
    void openLogs();

    std::shared_ptr<ConnectionLog> m_log;
};

// The log viewer ("connection-logs-dialog"): the lines newest first, the errors-only chip
// ("connection-logs-errors-only"), copy, export and clear ("copy-connection-logs", "export-connection-logs",
// "clear-connection-logs"), the list ("connection-log-list") and "Close" ("connection-logs-close"). Follows
// every change of the log while it is open.
class ConnectionLogsDialog : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionLogsDialog(std::shared_ptr<ConnectionLog> log, QWidget *parent = nullptr);

    // Opens the dialog over the window of `context`; completes when it is closed.
    static QCoro::Task<> show(QWidget *context, std::shared_ptr<ConnectionLog> log);

    bool isBusy() const { return m_busy; }
    // The lines the list shows, top first.
    QStringList shownLines() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void retranslate();
    QCoro::Task<> runAction(std::function<QCoro::Task<>()> action);
    QCoro::Task<> exportLog();

    std::shared_ptr<ConnectionLog> m_log;
    bool m_busy = false;
    bool m_errorsOnly = false;
    QPushButton *m_filter;
    QPushButton *m_copy;
    QPushButton *m_export;
    QPushButton *m_clear;
    QPushButton *m_close;
    QLabel *m_title;
    QLabel *m_failure;
    QLabel *m_empty;
    QListWidget *m_list;
    QStackedLayout *m_body;
};

} // namespace vesk
