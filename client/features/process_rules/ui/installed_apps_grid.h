#pragma once

#include "client/features/process_rules/scanner/process_scanner.h"

#include <QAbstractListModel>
#include <QSet>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QPainter;
class QStackedWidget;

namespace vesk {

// One selectable application of the grid, drawn by the grid's delegate: icon 38, the name on at most two
// lines, the process name on one; selected tiles get the accent border, tint, glow and check badge.
struct AppTile {
    static QSize size();
    static void paint(QPainter &painter, const QRectF &box, const InstalledApp &app, bool selected);
    // "app-tile-<processName>-true" or "-false".
    static QString key(const InstalledApp &app, bool selected);
};

// The filtered applications with their selection marks; the key of each tile is its Qt::UserRole text.
class InstalledAppsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setApps(std::vector<InstalledApp> apps, QSet<QString> selected);
    // New marks without a reset, so the view keeps its scroll position.
    void setSelected(QSet<QString> selected);
    const InstalledApp &app(int row) const { return m_apps[std::size_t(row)]; }
    bool isSelected(int row) const { return m_selected.contains(m_apps[std::size_t(row)].processName); }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    std::vector<InstalledApp> m_apps;
    QSet<QString> m_selected;
};

// A searchable grid of installed applications; a tile is selected when its process name is in the selected
// set (exact comparison); a click calls onToggle with the application. Tiles are painted by a delegate, so
// only the tiles in view are drawn. GUI thread only.
class InstalledAppsGrid : public QWidget {
    Q_OBJECT
public:
    using OnToggle = std::function<void(const InstalledApp &)>;

    InstalledAppsGrid(std::vector<InstalledApp> apps, QSet<QString> selectedProcessNames, OnToggle onToggle,
        QWidget *parent = nullptr);

    void setSelected(QSet<QString> selectedProcessNames);
    // The applications whose name or process name, lower-cased, contains the query (trimmed, lower-cased).
    static std::vector<InstalledApp> filtered(const std::vector<InstalledApp> &apps, const QString &query);

    QListView *view() const { return m_view; }
    InstalledAppsModel *model() const { return m_model; }

    // The columns of tiles at a view `width`: as many 110-pixel tiles with their gaps as fit (one at least), the
    // room left over shared between them so that the rows fill the view instead of leaving a band at one side.
    static int columnsFor(int width);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void retranslate();
    void fitGrid();

    std::vector<InstalledApp> m_apps;
    QSet<QString> m_selected;
    OnToggle m_onToggle;
    QString m_query;
    QLineEdit *m_search;
    QStackedWidget *m_stack;
    QListView *m_view;
    InstalledAppsModel *m_model;
    QLabel *m_emptyText;
};

} // namespace vesk
