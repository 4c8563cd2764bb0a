/*
 * Shows applications as a searchable grid of painted tiles and reports clicks on them. The widget
 * keeps the full list, the query and the selected process names; refresh filters the list and
 * hands the result with the marks to the model, from which the delegate paints each tile. A click
 * changes no mark here: it only calls the callback, and new marks come in through setSelected.
 * Tile size, cell size and column count all rest on the same width and gap constants, so a change
 * to one of these shows in the layout and the painting alike.
 */
#include "client/features/process_rules/ui/installed_apps_grid.h"

#include "client/features/process_rules/ui/executable_icon.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

constexpr int kTileWidth = 110;
// Half of the gap lies on each side of a tile, so a cell of 118 holds a tile of 110 with 4 free
// left and right.
constexpr int kGap = 8;

QFont nameFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::DemiBold);
}

QFont processFont()
{
    return AppTheme::makeFont(AppTheme::monoFamilies(), 9, QFont::Normal);
}

// Paints straight from the model's records instead of asking for roles, and takes its size from
// the grid that fitGrid sets.
class AppTileDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The tile in the middle of its cell: a cell wider than a tile and its gap shares the row's spare room.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The cast is unchecked: the view must show an InstalledAppsModel directly. With a proxy
        // model between them, index.model() would be another type and the rows would not match.
        const auto *model = static_cast<const InstalledAppsModel *>(index.model());
        const QRectF cell = QRectF(option.rect).adjusted(kGap / 2.0, kGap / 2.0, -kGap / 2.0, -kGap / 2.0);
        // A cell 130 wide leaves 122 after the gap; the tile takes 110 of it and stands with 6
        // more free on each side. A cell narrower than a tile and its gap shrinks the tile
        // instead.
        const qreal width = std::min<qreal>(kTileWidth, cell.width());
        const QRectF box(cell.center().x() - width / 2, cell.top(), width, cell.height());
        AppTile::paint(*painter, box, model->app(index.row()), model->isSelected(index.row()));
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        const auto *view = qobject_cast<const QListView *>(option.widget);
        // Until fitGrid has run, the view's grid size is invalid, and the tile's own size plus one
        // gap stands in for it.
        return view && view->gridSize().isValid() ? view->gridSize() : AppTile::size() + QSize(kGap, kGap);
    }
};

} // namespace

QSize AppTile::size()
{
    // Two lines of name and one of process name always fit, whatever the text scale.
    const int nameBox = int(std::ceil(2.8 * QFontMetricsF(nameFont()).height() / 1.2));
    const int processLine = int(std::ceil(1.4 * QFontMetricsF(processFont()).height() / 1.2));
    // paint uses 10 + 38 + 6 + 10 = 64 of the 68 for the padding, the icon and the space under it,
    // which leaves 4 to spare. The two text heights are added on top, so a change to the paddings
    // or the icon in paint needs a change here too.
    return { kTileWidth, 68 + nameBox + processLine };
}

QString AppTile::key(const InstalledApp &app, bool selected)
{
    return QStringLiteral("app-tile-") + app.processName
        + (selected ? QStringLiteral("-true") : QStringLiteral("-false"));
}

// Works from the top down: frame, icon, name, process name, then the badge over all of them. The
// painter's state is saved and restored, because the delegate's painter is shared by all tiles and
// the font, pen and layout direction set here would otherwise leak into the next one.
void AppTile::paint(QPainter &painter, const QRectF &box, const InstalledApp &app, bool selected)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = AppPalette::color(0xFF60A5FA);
    if (selected) {
        QColor glow = accent;
        glow.setAlphaF(0.15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        // The glow reaches 2 pixels outside the box. The delegate leaves at least 4 around it, so
        // the glow stays inside the tile's own cell.
        painter.drawRoundedRect(box.adjusted(-2, -2, 2, 2), 14, 14);
        painter.setPen(QPen(accent, 2));
        painter.setBrush(AppPalette::color(AppPalette::accentTint));
        // A pen is centred on its path: insetting by half its width, 1 here and 0.5 for the
        // unselected hairline, keeps the whole border inside the box.
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 12, 12);
    } else {
        painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
        painter.setBrush(AppPalette::color(AppPalette::fillSubtle));
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
    const QRectF inner = box.adjusted(10, 10, -10, -10);
    const QRectF icon(inner.center().x() - 19, inner.top(), 38, 38);
    ExecutableIcon::paint(painter, icon, app.iconPath);

    const QFont name = nameFont();
    painter.setFont(name);
    painter.setPen(selected ? accent : AppPalette::color(AppPalette::textPrimary));
    const QFontMetricsF nameMetrics(name);
    const qreal nameHeight = 2.8 * nameMetrics.height() / 1.2;
    const QRectF nameBox(inner.left(), icon.bottom() + 6, inner.width(), nameHeight);
    // At most two lines, the second cut with an ellipsis.
    QString text = app.name;
    // Takes words as long as the line fits. The first word is accepted even when it is too wide,
    // so the loop always makes progress, and elidedText then cuts it. When "Photo Album" fits and
    // "Photo Album Viewer" does not, the first line is "Photo Album" and "Viewer" is left for the
    // second.
    const QString firstLine = [&] {
        QString line;
        for (const QString &word : text.split(QLatin1Char(' '))) {
            const QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
            if (nameMetrics.horizontalAdvance(candidate) > inner.width() && !line.isEmpty()) {
                break;
            }
            line = candidate;
        }
        return nameMetrics.elidedText(line, Qt::ElideRight, inner.width());
    }();
    QString secondLine = text.mid(firstLine.size()).trimmed();
    // After a cut the first line's length no longer marks a place in the name, so no second line
    // is drawn.
    if (firstLine.endsWith(QChar(0x2026))) {
        secondLine.clear();
    }
    secondLine = nameMetrics.elidedText(secondLine, Qt::ElideRight, inner.width());
    // Names and process names read in their own direction, not the page's: right to left, a Latin name's
    // brackets would turn and its ellipsis stand before it.
    painter.setLayoutDirection(ownDirection(app.name));
    painter.drawText(QRectF(nameBox.left(), nameBox.top(), nameBox.width(), nameMetrics.height()),
        Qt::AlignHCenter | Qt::AlignTop, firstLine);
    if (!secondLine.isEmpty()) {
        painter.drawText(
            QRectF(nameBox.left(), nameBox.top() + nameMetrics.height(), nameBox.width(), nameMetrics.height()),
            Qt::AlignHCenter | Qt::AlignTop, secondLine);
    }
    const QFont process = processFont();
    painter.setFont(process);
    painter.setPen(AppPalette::color(AppPalette::textMuted));
    const QFontMetricsF processMetrics(process);
    painter.setLayoutDirection(ownDirection(app.processName));
    painter.drawText(QRectF(inner.left(), nameBox.bottom(), inner.width(), processMetrics.height() * 1.4),
        Qt::AlignHCenter | Qt::AlignVCenter, processMetrics.elidedText(app.processName, Qt::ElideRight, inner.width()));

    if (selected) {
        const QRectF badge(box.right() - 2 - 20, box.top() + 2, 20, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(badge);
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        painter.drawPixmap(
            badge.adjusted(4, 4, -4, -4).topLeft(), AppIcons::pixmap(QStringLiteral("check"), Qt::white, 12, ratio));
    }
    painter.restore();
}

// List and marks are swapped inside one reset, so a view never sees the new applications with the
// old marks.
void InstalledAppsModel::setApps(std::vector<InstalledApp> apps, QSet<QString> selected)
{
    beginResetModel();
    m_apps = std::move(apps);
    m_selected = std::move(selected);
    endResetModel();
}

void InstalledAppsModel::setSelected(QSet<QString> selected)
{
    m_selected = std::move(selected);
    // An empty model has no first or last index to report, so the signal is sent only when there
    // are rows.
    if (!m_apps.empty()) {
        Q_EMIT dataChanged(index(0), index(int(m_apps.size()) - 1));
    }
}

int InstalledAppsModel::rowCount(const QModelIndex &parent) const
{
    // A list has no children: a valid parent must give 0, or the rows would seem to repeat below
    // each item.
    return parent.isValid() ? 0 : int(m_apps.size());
}

QVariant InstalledAppsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_apps.size())) {
        return {};
    }
    const InstalledApp &app = m_apps[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return app.name;
    case Qt::UserRole:
    case Qt::AccessibleDescriptionRole:
        // The mark is part of the key, so this text changes with the selection; setSelected
        // reports every row as changed and thereby covers these roles too.
        return AppTile::key(app, isSelected(index.row()));
    default:
        return {};
    }
}

// Keeps the order of the input. The query " Note" becomes "note" and matches the name "My Notes"
// as well as the process name "notes.exe"; a blank query returns the whole list.
std::vector<InstalledApp> InstalledAppsGrid::filtered(const std::vector<InstalledApp> &apps, const QString &query)
{
    const QString needle = query.trimmed().toLower();
    if (needle.isEmpty()) {
        return apps;
    }
    std::vector<InstalledApp> result;
    for (const InstalledApp &app : apps) {
        if (app.name.toLower().contains(needle) || app.processName.toLower().contains(needle)) {
            result.push_back(app);
        }
    }
    return result;
}

InstalledAppsGrid::InstalledAppsGrid(
    std::vector<InstalledApp> apps, QSet<QString> selectedProcessNames, OnToggle onToggle, QWidget *parent)
    : QWidget(parent)
    , m_apps(std::move(apps))
    , m_selected(std::move(selectedProcessNames))
    , m_onToggle(std::move(onToggle))
    , m_search(new QLineEdit)
    , m_stack(new QStackedWidget)
    , m_view(new QListView)
    , m_model(new InstalledAppsModel(this))
    , m_emptyText(new QLabel)
{
    setObjectName(QStringLiteral("installed-apps-grid"));
    m_search->setObjectName(QStringLiteral("installed-apps-search"));
    m_search->addAction(
        AppIcons::icon(QStringLiteral("search"), AppPalette::color(AppPalette::textMuted)), QLineEdit::LeadingPosition);
    m_view->setObjectName(QStringLiteral("installed-apps-view"));
    m_view->setViewMode(QListView::IconMode);
    m_view->setFlow(QListView::LeftToRight);
    m_view->setWrapping(true);
    m_view->setResizeMode(QListView::Adjust);
    m_view->setUniformItemSizes(true);
    m_view->setMovement(QListView::Static);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setMouseTracking(true);
    // setItemDelegate does not take ownership, so the view is given as the parent to free the
    // delegate. The model likewise belongs to the grid.
    m_view->setItemDelegate(new AppTileDelegate(m_view));
    m_view->setModel(m_model);
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // The viewport is watched rather than this widget because its resize events tell when the
    // columns have to be worked out again.
    m_view->viewport()->installEventFilter(this);

    auto *empty = new QWidget;
    empty->setObjectName(QStringLiteral("installed-apps-empty"));
    auto *emptyIcon = new QLabel;
    emptyIcon->setPixmap(AppIcons::pixmap(QStringLiteral("search"), AppPalette::color(AppPalette::textMuted), 32));
    emptyIcon->setAlignment(Qt::AlignCenter);
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setStyleSheet(QStringLiteral("color: #78839A;"));
    auto *emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    emptyColumn->addWidget(emptyIcon);
    emptyColumn->addWidget(m_emptyText);
    emptyColumn->addStretch(1);
    // The order of the two pages matters: refresh selects 0 for the empty page and 1 for the view.
    m_stack->addWidget(empty);
    m_stack->addWidget(m_view);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(8);
    column->addWidget(m_search);
    column->addWidget(m_stack, 1);

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_query = text.trimmed().toLower();
        refresh();
    });
    connect(m_view, &QListView::clicked, this, [this](const QModelIndex &index) {
        if (!index.isValid()) {
            return;
        }
        // Both the application and the callback are copied before the call. The callback may
        // replace the model's list or destroy this grid, and a reference into either would then
        // dangle while it still runs.
        const InstalledApp app = m_model->app(index.row());
        const OnToggle onToggle = m_onToggle;
        if (onToggle) {
            onToggle(app);
        }
    });
    retranslate();
    // The model is empty up to this point; this first call fills it and picks the page to show.
    refresh();
}

// A width of 500 gives 500 / 118 = 4 columns. A width of 100 would give 0, which std::max raises
// to 1, so fitGrid can divide by the result.
int InstalledAppsGrid::columnsFor(int width)
{
    return std::max(1, width / (kTileWidth + kGap));
}

void InstalledAppsGrid::fitGrid()
{
    // The width the view lays its items out in: it keeps the room of its scroll bar also while the bar is hidden.
    const int width = m_view->maximumViewportSize().width() - m_view->verticalScrollBar()->sizeHint().width();
    const int columns = columnsFor(width);
    // With a width of 500 and 4 columns each cell is 125 wide. Rounding down matters: a cell one
    // pixel wider would need 504, and the fourth tile would wrap to the next row.
    const QSize cell(std::max(1, width / columns), AppTile::size().height() + kGap);
    // Setting the grid size lays the items out again, which can resize the viewport and lead back
    // here through eventFilter; the comparison ends that round.
    if (m_view->gridSize() != cell) {
        m_view->setGridSize(cell);
    }
}

bool InstalledAppsGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view->viewport() && event->type() == QEvent::Resize) {
        fitGrid();
    }
    // The event is only observed: the base class's answer is passed on, so the viewport still
    // handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void InstalledAppsGrid::setSelected(QSet<QString> selectedProcessNames)
{
    // The set is kept here as well as in the model, because refresh hands it over again with each
    // new query; without this copy, typing would bring back old marks.
    m_selected = std::move(selectedProcessNames);
    m_model->setSelected(m_selected);
}

void InstalledAppsGrid::refresh()
{
    std::vector<InstalledApp> shown = filtered(m_apps, m_query);
    // An empty result shows the empty page, whether the query matched nothing or the list had no
    // applications to begin with.
    m_stack->setCurrentIndex(shown.empty() ? 0 : 1);
    m_model->setApps(std::move(shown), m_selected);
}

void InstalledAppsGrid::retranslate()
{
    m_search->setPlaceholderText(
        vesk::tr(this, QStringLiteral("Search app or process name..."), QStringLiteral("搜索应用名称 / 进程名...")));
    m_emptyText->setText(vesk::tr(this, QStringLiteral("No matching apps"), QStringLiteral("没有匹配的应用")));
}

void InstalledAppsGrid::changeEvent(QEvent *event)
{
    // The texts are looked up with this widget as the context, so a move to another parent is
    // handled like a change of language.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

} // namespace vesk
