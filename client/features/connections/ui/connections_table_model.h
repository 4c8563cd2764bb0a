#pragma once

#include "client/features/connections/connection.h"

#include <QAbstractListModel>
#include <QDateTime>

#include <optional>
#include <vector>

namespace vesk {

// The columns of the connections table, left to right; `close` is the fixed slot of the row's close button.
enum class ConnectionsColumn {
    process,
    pid,
    target,
    targetIp,
    rule,
    node,
    protocol,
    download,
    upload,
    duration,
    close
};
inline constexpr int kConnectionsColumnCount = 11;

// The two columns the table sorts by.
enum class TrafficColumn { download, upload };

// The given order with no column; else by the column's counter, ascending or descending, and on equal counters
// by id as text (ordinal), smaller first in both directions.
std::vector<Connection> sortConnections(
    std::vector<Connection> connections, std::optional<TrafficColumn> column, bool ascending);

// hours:minutes:seconds, each at least two digits; hours are not limited to 24; a negative span reads as 0.
QString formatConnectionAge(qint64 seconds);

// What a cell of the table shows as text (the English and Chinese forms where the text is a word).
QString connectionCellText(
    const Connection &connection, ConnectionsColumn column, const QDateTime &now, const QString &language);

// The rows of the connections table in their shown order, keyed by connection id. Re-sorts on every new
// list; the chosen sort survives refreshes. GUI thread only.
class ConnectionsTableModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kIdRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    void setConnections(std::vector<Connection> connections);
    // Chooses the sort as the table's header does: the same column flips the direction, another column starts
    // largest first.
    void sortBy(TrafficColumn column);

    std::optional<TrafficColumn> sortColumn() const { return m_sortColumn; }
    bool ascending() const { return m_ascending; }
    const std::vector<Connection> &rows() const { return m_rows; }
    const Connection &at(int row) const { return m_rows.at(std::size_t(row)); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    void resort();

    std::vector<Connection> m_given;
    std::vector<Connection> m_rows;
    std::optional<TrafficColumn> m_sortColumn;
    bool m_ascending = false;
};

} // namespace vesk
