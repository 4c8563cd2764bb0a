// Node names in the painted nodes table read as written on a right-to-left page: "A & B" keeps its ampersand and a
// Latin name ending in a Persian word ("vless_تست") reads left to right, its Persian word last, as in English.
// A region the table cuts is shown whole when the pointer rests on it.

#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/models/country.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/shell_frame.h"
#include "tests/support/wait_until.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <cmath>

namespace vesk {
namespace {

using test::runTask;

class NodesTableNamesTest : public test::ConnectionFixture {
protected:
    void TearDown() override
    {
        m_window.reset();
        AppI18n::setActiveLanguage(m_language);
        ConnectionFixture::TearDown();
    }

    NodesTable *show(const QString &language, const std::vector<Node> &nodes)
    {
        NodesScreen *screen = nullptr;
        m_window = test::showInShellFrame(language, [&] { return screen = new NodesScreen(*m_container); });
        runTask(m_container->read(nodesProvider)->loaded());
        runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot(nodeMaps(nodes), {}));
        runTask(m_container->read(nodesProvider)->refresh());
        NodesTable *table = screen->myNodesTable();
        EXPECT_TRUE(test::waitUntil([&] { return table->model()->visibleCount() == int(nodes.size()); }));
        QCoreApplication::processEvents();
        return table;
    }

    std::unique_ptr<DesktopLocaleScope> m_window;
    QString m_language = AppI18n::activeLanguage();
};

// The row's name text drawn afresh over its background in `direction`, the rest of the row as the table drew it.
QImage nameDrawnIn(const QImage &drawn, const QRectF &box, const QString &name, Qt::LayoutDirection direction)
{
    QImage image = drawn.copy();
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(box.toAlignedRect(), drawn.pixelColor(box.toAlignedRect().topLeft() + QPoint(1, 1)));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::Medium);
    painter.setFont(font);
    painter.setPen(AppPalette::color(AppPalette::textPrimary));
    painter.setLayoutDirection(direction);
    painter.drawText(box, Qt::AlignVCenter | Qt::AlignAbsolute | Qt::AlignRight,
        QFontMetrics(font).elidedText(name, Qt::ElideRight, int(box.width())));
    painter.end();
    return image.copy(box.toAlignedRect());
}

TEST_F(NodesTableNamesTest, NamesReadAsWrittenOnAnArabicPage)
{
    const std::vector<QString> names { QStringLiteral("A & B"), QStringLiteral("vless_تست") };
    std::vector<Node> nodes;
    for (size_t i = 0; i < names.size(); ++i) {
        Node node;
        node.id = qint64(i) + 1;
        node.name = names[i];
        node.country = QStringLiteral("de");
        node.protocol = NodeProtocol::trojan;
        node.server = QStringLiteral("10.0.0.%1").arg(i + 1);
        node.port = 443;
        node.link = QStringLiteral("trojan://p@10.0.0.%1:443#n%1").arg(i + 1);
        node.status = NodeStatus::active;
        nodes.push_back(node);
    }
    NodesTable *table = show(QStringLiteral("ar"), nodes);
    ASSERT_EQ(table->layoutDirection(), Qt::RightToLeft);
    NodesTableList *list = table->list();
    const QImage drawn = list->viewport()->grab().toImage();
    const auto boxes
        = nodesColumnBoxes(list->viewport()->width(), table->reorderable(), Qt::RightToLeft, QStringLiteral("ar"));
    const QRectF nameColumn = boxes[static_cast<size_t>(NodesColumn::name)];

    for (const Node &node : nodes) {
        const QRect row = list->visualRect(table->model()->index(table->model()->rowOf(node.id), 0));
        // Right to left the flag leads the cell at its right edge, 8 px before the name.
        const QRectF text(nameColumn.left(), row.top(), nameColumn.width() - 22 - 8, row.height() - 1);
        const QImage shown = drawn.copy(text.toAlignedRect());
        EXPECT_EQ(shown, nameDrawnIn(drawn, text, node.name, Qt::LeftToRight)) << node.name.toStdString();
    }
    // The test tells the two readings apart: drawn right to left the mixed name puts its Persian word first.
    const Node &mixed = nodes[1];
    const QRect row = list->visualRect(table->model()->index(table->model()->rowOf(mixed.id), 0));
    const QRectF text(nameColumn.left(), row.top(), nameColumn.width() - 22 - 8, row.height() - 1);
    EXPECT_NE(drawn.copy(text.toAlignedRect()), nameDrawnIn(drawn, text, mixed.name, Qt::RightToLeft));
}

// The tooltip the table gives at the middle of `column` in `node`'s row ("" for none).
QString tooltipAt(NodesTable *table, const Node &node, NodesColumn column)
{
    NodesTableList *list = table->list();
    const QRect row = list->visualRect(table->model()->index(table->model()->rowOf(node.id), 0));
    const QRectF box = table->columnBoxes()[static_cast<size_t>(column)];
    const QPoint at(int(box.center().x()), row.center().y());
    QToolTip::hideText(); // hidden after a short delay
    EXPECT_TRUE(test::waitUntil([] { return !QToolTip::isVisible(); }));
    QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

double luminance(const QColor &c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// WCAG's contrast of the strongest pixel of `area` in `image` against `ground`: the text's full stroke.
double strongestContrast(const QImage &image, const QRect &area, const QColor &ground)
{
    double best = 1;
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y) {
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x) {
            const double a = luminance(image.pixelColor(x, y));
            const double b = luminance(ground);
            best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
        }
    }
    return best;
}

// An unavailable node's row is drawn dimmed, and its texts still read as small text must: 4.5:1 against the row.
TEST_F(NodesTableNamesTest, TheTextsOfAnUnavailableRowKeepTheirContrast)
{
    std::vector<Node> nodes;
    for (const NodeStatus status : { NodeStatus::active, NodeStatus::unreachable, NodeStatus::expired }) {
        Node node;
        node.id = qint64(nodes.size()) + 1;
        node.name = QStringLiteral("London %1").arg(node.id);
        node.country = QStringLiteral("gb");
        node.protocol = NodeProtocol::shadowsocks;
        node.ipType = node.id == 2 ? NodeIpType::unknown : NodeIpType::idc;
        node.server = QStringLiteral("uk%1.example.net").arg(node.id);
        node.port = 443;
        node.link = QStringLiteral("ss://YWVzLTEyOC1nY206cA@10.0.0.%1:443#n%1").arg(node.id);
        node.status = status;
        node.latencyMs = status == NodeStatus::active ? 80 : 0;
        node.pingLatencyMs = status == NodeStatus::active ? 30 : 0;
        nodes.push_back(node);
    }
    NodesTable *table = show(QStringLiteral("en"), nodes);
    NodesTableList *list = table->list();
    // The rows drawn over the ground they have on the page: the table's faint fill over the window's.
    const QColor ground = QColor::fromRgb(15, 17, 22);
    ASSERT_EQ(ground, [] {
        QImage page(1, 1, QImage::Format_RGB32);
        page.fill(AppPalette::color(AppPalette::canvas));
        QPainter painter(&page);
        painter.fillRect(page.rect(), QColor::fromRgba(0x0AFFFFFF));
        painter.end();
        return page.pixelColor(0, 0);
    }());
    QImage drawn(list->viewport()->size(), QImage::Format_RGB32);
    drawn.fill(ground);
    list->viewport()->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    const auto boxes = table->columnBoxes();
    for (const Node &node : nodes) {
        SCOPED_TRACE(node.name.toStdString());
        const QRect row = list->visualRect(table->model()->index(table->model()->rowOf(node.id), 0));
        for (const NodesColumn column :
            { NodesColumn::name, NodesColumn::region, NodesColumn::server, NodesColumn::ipType }) {
            const QRectF box = boxes[static_cast<size_t>(column)];
            // The text's part of the cell (the name's after its flag).
            const QRect area = QRectF(box.left() + (column == NodesColumn::name ? 30 : 0), row.top() + 8,
                box.width() - (column == NodesColumn::name ? 30 : 0), row.height() - 16)
                                   .toAlignedRect();
            EXPECT_GE(strongestContrast(drawn, area, ground), 4.5) << "column " << int(column);
        }
    }
}

TEST_F(NodesTableNamesTest, ACutRegionIsShownWholeInItsTooltip)
{
    std::vector<Node> nodes;
    for (const QString &country : { QStringLiteral("GS"), QStringLiteral("DE") }) {
        Node node;
        node.id = qint64(nodes.size()) + 1;
        node.name = QStringLiteral("n") + country;
        node.country = country;
        node.protocol = NodeProtocol::trojan;
        node.server = QStringLiteral("10.0.0.%1").arg(node.id);
        node.port = 443;
        node.link = QStringLiteral("trojan://p@10.0.0.%1:443#n%1").arg(node.id);
        nodes.push_back(node);
    }
    NodesTable *table = show(QStringLiteral("en"), nodes);
    // The name of South Georgia is wider than the cell, even with the room the other columns spare; Germany's is
    // not.
    const QString longName = regionName(QStringLiteral("GS"), QStringLiteral("en"));
    ASSERT_GT(
        QFontMetricsF(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal)).horizontalAdvance(longName),
        table->columnBoxes()[static_cast<size_t>(NodesColumn::region)].width());
    EXPECT_EQ(tooltipAt(table, nodes[0], NodesColumn::region), longName);
    EXPECT_EQ(tooltipAt(table, nodes[1], NodesColumn::region), QString());
    QToolTip::hideText();
}

} // namespace
} // namespace vesk
