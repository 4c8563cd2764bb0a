#pragma once

#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/mihomo/value_feed.h"
#include "client/features/connections/connections_providers.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <array>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;

namespace vesk {

class ConnectionsTable;
class DesktopToolbar;
class OverflowTooltipText;
class ProviderContainer;
class RouteChip;
class ToolbarButton;

// Asks whether to close all `count` connections of the core; true only when the user confirms.
QCoro::Task<bool> showCloseAllConnectionsConfirmation(QWidget *context, int count);

// The page at "/connections" ("page-connections"): the core's open connections polled once a second, narrowed
// by a search text ("connections-search") and a route chip ("connections-chip-all", "-proxy", "-direct",
// "-reject"), with pause ("connections-pause"), close all ("connections-close-all"), CSV export to the
// clipboard ("connections-export-csv"), a close button per row and a status line. The snapshot, the filter,
// the counts and the pause flag are the app-wide providers of the connections model, so they outlive the
// page. Until the first snapshot the page area shows the loading view ("connections-loading"); when the
// connections cannot be polled at all (the list itself fails, which a stopped core does not: it gives an
// empty list) it shows the error view ("connections-error"). GUI thread only.
class ConnectionsScreen : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionsScreen(ProviderContainer &container, QWidget *parent = nullptr);
    ~ConnectionsScreen() override;

    ConnectionsTable *table() const { return m_table; }
    // The view the page area shows now: the table's scroll view, the loading view or the error view.
    QWidget *pageAreaView() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> closeOne(Connection connection);
    QCoro::Task<> confirmCloseAll(int total);
    void exportCsv();

    void retranslate();
    void showSummary();
    void showCounts();
    void showFilter();
    void showPaused();
    void showRates();
    void showPageArea();

    QPointer<ProviderContainer> m_container;
    std::shared_ptr<ConnectionsService> m_service;
    std::shared_ptr<ConnectionsPolling> m_polling;
    std::shared_ptr<ConnectionsPausedNotifier> m_paused;
    std::shared_ptr<ConnectionsFilterNotifier> m_filter;
    std::shared_ptr<ConnectionListNotifier> m_filtered;
    std::shared_ptr<ConnectionCountsNotifier> m_counts;
    std::shared_ptr<ValueFeed<TrafficStats>> m_traffic; // null when the core bridge cannot be made
    // Why the connections cannot be polled (service, polling, filtered list and counts are then null).
    std::optional<QString> m_failure;

    DesktopToolbar *m_toolbar;
    QLabel *m_summary;
    ToolbarButton *m_pause;
    ToolbarButton *m_closeAll;
    ToolbarButton *m_export;
    QLineEdit *m_search;
    std::array<RouteChip *, 4> m_chips {};
    QStackedWidget *m_pageArea;
    QWidget *m_loading;
    QScrollArea *m_scroll;
    QWidget *m_error;
    QLabel *m_errorTitle;
    QLabel *m_errorHint;
    OverflowTooltipText *m_errorText;
    ConnectionsTable *m_table;
    QWidget *m_dot;
    QLabel *m_statusText;
    QLabel *m_downloadRate;
    QLabel *m_uploadRate;
};

} // namespace vesk
