/*
 * Keeps the list of connections last given and a sorted copy of it, and turns single connections
 * into cell texts. A new list and a new sort choice both end in a resort, which rebuilds the shown
 * rows from the given list, so sorting never disturbs the order that list came in. The model's own
 * data offers just the id and the target host; the per-column texts come from a free function that
 * takes the time and language as arguments.
 */
#include "client/features/connections/ui/connections_table_model.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/state/traffic_stats.h"

#include <algorithm>

namespace vesk {

std::vector<Connection> sortConnections(
    std::vector<Connection> connections, std::optional<TrafficColumn> column, bool ascending)
{
    // Without a chosen column the rows stay in the order given.
    if (!column) {
        return connections;
    }
    const auto counter
        = [column](const Connection &c) { return *column == TrafficColumn::download ? c.download : c.upload; };
    std::stable_sort(connections.begin(), connections.end(), [&](const Connection &a, const Connection &b) {
        const qint64 left = counter(a);
        const qint64 right = counter(b);
        if (left != right) {
            return ascending ? left < right : left > right;
        }
        // Equal counters fall back to the id, in both directions, so tied rows don't swap places
        // between refreshes.
        return a.id < b.id; // QString's operator< compares code units, the ordinal order
    });
    return connections;
}

// Hours are not wrapped into days and may grow past two digits: 90061 seconds give 25:01:01.
QString formatConnectionAge(qint64 seconds)
{
    // A start later than `now` gives a negative age, shown as 00:00:00.
    seconds = std::max<qint64>(seconds, 0);
    const auto twoDigits = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return twoDigits(seconds / 3600) + QLatin1Char(':') + twoDigits(seconds / 60 % 60) + QLatin1Char(':')
        + twoDigits(seconds % 60);
}

QString connectionCellText(
    const Connection &connection, ConnectionsColumn column, const QDateTime &now, const QString &language)
{
    static const QString dash = QStringLiteral("—");
    switch (column) {
    case ConnectionsColumn::process:
        return connection.process.isEmpty() ? dash : connection.process;
    case ConnectionsColumn::pid:
        return connection.processId < 1 ? dash : QString::number(connection.processId);
    case ConnectionsColumn::target:
        return connection.targetHost();
    case ConnectionsColumn::targetIp:
        return connection.targetIp();
    case ConnectionsColumn::rule:
        return connection.rule.isEmpty() ? dash : connection.rule;
    case ConnectionsColumn::node:
        return connection.outbound();
    case ConnectionsColumn::protocol:
        return connection.network.toUpper();
    case ConnectionsColumn::download:
        return connection.isRejected() ? dash : TrafficStats::formatBytes(connection.download);
    case ConnectionsColumn::upload:
        return connection.isRejected() ? dash : TrafficStats::formatBytes(connection.upload);
    case ConnectionsColumn::duration:
        // A rejected connection shows a word here instead of a running age, just as its traffic
        // cells show a dash.
        if (connection.isRejected()) {
            return AppI18n::pick(QStringLiteral("Blocked"), language, QStringLiteral("已拦截"));
        }
        return formatConnectionAge(connection.start.secsTo(now));
    case ConnectionsColumn::close:
        return {};
    }
    return {};
}

void ConnectionsTableModel::setConnections(std::vector<Connection> connections)
{
    m_given = std::move(connections);
    resort();
}

void ConnectionsTableModel::sortBy(TrafficColumn column)
{
    // Compares with the old column, so it must run before the assignment below. A new column
    // starts descending; choosing the same one again flips the direction.
    m_ascending = m_sortColumn == column ? !m_ascending : false;
    m_sortColumn = column;
    resort();
}

int ConnectionsTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ConnectionsTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Connection &connection = at(index.row());
    if (role == kIdRole) {
        return connection.id;
    }
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        return connection.targetHost();
    }
    return {};
}

void ConnectionsTableModel::resort()
{
    // A reset invalidates the views' indexes, so a row has to be found again by its id.
    beginResetModel();
    m_rows = sortConnections(m_given, m_sortColumn, m_ascending);
    endResetModel();
}

} // namespace vesk
