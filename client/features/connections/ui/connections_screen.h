#pragma once

#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/mihomo/value_feed.h"
#include "client/features/connections/connections_providers.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <array>
#include <memory>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace vesk {

class ConnectionsTable;
class DesktopToolbar;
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
// page. GUI thread only.
class ConnectionsScreen : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionsScreen(ProviderContainer &container, QWidget *parent = nullptr);
    ~ConnectionsScreen() override;

    ConnectionsTable *table() const { return m_table; }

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

    QPointer<ProviderContainer> m_container;
    std::shared_ptr<ConnectionsService> m_service;
    std::shared_ptr<ConnectionsPolling> m_polling;
    std::shared_ptr<ConnectionsPausedNotifier> m_paused;
    std::shared_ptr<ConnectionsFilterNotifier> m_filter;
    std::shared_ptr<ConnectionListNotifier> m_filtered;
    std::shared_ptr<ConnectionCountsNotifier> m_counts;
    std::shared_ptr<ValueFeed<TrafficStats>> m_traffic; // null when the core bridge cannot be made

    DesktopToolbar *m_toolbar;
    QLabel *m_summary;
    ToolbarButton *m_pause;
    ToolbarButton *m_closeAll;
    ToolbarButton *m_export;
    QLineEdit *m_search;
    std::array<RouteChip *, 4> m_chips {};
    QScrollArea *m_scroll;
    ConnectionsTable *m_table;
    QWidget *m_dot;
    QLabel *m_statusText;
    QLabel *m_downloadRate;
    QLabel *m_uploadRate;
};

} // namespace vesk
