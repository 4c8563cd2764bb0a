// The nodes page in the window the app opens on a 1280x720 screen, in every language the app offers: every header of
// the table and every badge and short text of its cells fits the column it is painted in, measured with the fonts
// they are painted with, and the header lines up with the rows below it.

#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/models/country.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/node_badges.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_theme.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/shell_frame.h"
#include "tests/support/wait_until.h"

#include <QFontDatabase>
#include <QScrollBar>

#include <map>

namespace vesk {
namespace {

using test::runTask;

// Enough nodes of every status that the list scrolls.
std::vector<Node> manyNodes()
{
    const std::array<NodeStatus, 5> statuses { NodeStatus::active, NodeStatus::unreachable, NodeStatus::expired,
        NodeStatus::disabled, NodeStatus::unknown };
    std::vector<Node> nodes;
    for (qint64 id = 1; id <= 20; ++id) {
        Node node;
        node.id = id;
        node.name = QStringLiteral("Node %1").arg(id);
        node.country = QStringLiteral("de");
        node.protocol = allNodeProtocols()[size_t(id) % allNodeProtocols().size()];
        node.ipType = id % 2 ? NodeIpType::home : NodeIpType::idc;
        node.server = QStringLiteral("10.0.0.%1").arg(id);
        node.port = 443;
        node.link = QStringLiteral("trojan://p@10.0.0.%1:443#node%1").arg(id);
        node.riskScore = int(id * 5);
        node.status = statuses[size_t(id) % statuses.size()];
        node.latencyMs = id % 3 ? 80 : 0;
        node.pingLatencyMs = id % 4 ? 30 : 0;
        nodes.push_back(node);
    }
    return nodes;
}

class NodesTableWidthsTest : public test::ConnectionFixture, public ::testing::WithParamInterface<const char *> {
protected:
    void TearDown() override
    {
        m_window.reset();
        AppI18n::setActiveLanguage(m_language);
        ConnectionFixture::TearDown();
    }

    // The page as the shell shows it in the window the app opens on a 1280x720 screen.
    NodesTable *show(const QString &language)
    {
        NodesScreen *screen = nullptr;
        m_window = test::showInShellFrame(language, [&] { return screen = new NodesScreen(*m_container); });
        runTask(m_container->read(nodesProvider)->loaded());
        runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot(nodeMaps(manyNodes()), {}));
        runTask(m_container->read(nodesProvider)->refresh());
        NodesTable *table = screen->myNodesTable();
        EXPECT_TRUE(test::waitUntil([table] { return table->model()->visibleCount() == 20; }))
            << table->model()->visibleCount() << " of " << m_container->read(nodesProvider)->nodes().size();
        QCoreApplication::processEvents();
        return table;
    }

    std::unique_ptr<DesktopLocaleScope> m_window;
    QString m_language = AppI18n::activeLanguage();
};

QRectF column(const std::array<QRectF, 12> &boxes, NodesColumn which)
{
    return boxes[static_cast<size_t>(which)];
}

TEST_P(NodesTableWidthsTest, NoHeaderBadgeOrShortTextIsCutInTheOpenedWindow)
{
    const QString language = QString::fromLatin1(GetParam());
#ifdef Q_OS_WIN
    // The offscreen platform draws with the fonts of its font folder only, the app's own, none of which has
    // Arabic, Thai or Devanagari letters (Windows itself falls back to fonts of the system): the texts would be
    // measured as boxes.
    const std::map<QString, QFontDatabase::WritingSystem> scripts { { QStringLiteral("ar"), QFontDatabase::Arabic },
        { QStringLiteral("th"), QFontDatabase::Thai }, { QStringLiteral("hi"), QFontDatabase::Devanagari } };
    if (const auto script = scripts.find(language);
        script != scripts.end() && QFontDatabase::families(script->second).isEmpty()) {
        GTEST_SKIP() << "no font with its letters on this offscreen platform";
    }
#endif
    const TextPair ipTypes[]
        = { nodeIPTypeText(NodeIpType::home), nodeIPTypeText(NodeIpType::idc), nodeIPTypeText(NodeIpType::unknown) };
    const QFont cellFont = AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal);
    const auto pick = [&language](const char *en, const char *zh) {
        return AppI18n::pick(QString::fromUtf8(en), language, QString::fromUtf8(zh));
    };
    NodesTable *table = show(language);
    QWidget *viewport = table->list()->viewport();
    ASSERT_TRUE(table->list()->verticalScrollBar()->isVisible());
    const auto boxes = table->columnBoxes();

    // Sortable headers: the text, the gaps and the sort glyph (and the risk legend's icon) fit the cell, and
    // the cell stands over its column of the rows.
    struct Sortable {
        const char *key;
        QString text;
        NodesColumn column;
        int glyph;
    };
    const Sortable sortables[] = {
        { "node-sort-region", pick("Region", "地区"), NodesColumn::region, 10 },
        { "node-sort-protocol", pick("Protocol", "协议"), NodesColumn::protocol, 10 },
        { "node-sort-ipType", pick("IP type", "IP类型"), NodesColumn::ipType, 10 },
        { "node-sort-risk", pick("Risk", "风险等级"), NodesColumn::risk, 10 },
        { "node-sort-ping", QStringLiteral("PING"), NodesColumn::ping, 8 },
        { "node-sort-connection", pick("Connection", "真连接"), NodesColumn::connection, 12 },
    };
    QWidget *header = nullptr;
    for (const Sortable &sortable : sortables) {
        auto *cell = table->findChild<QWidget *>(QString::fromLatin1(sortable.key));
        ASSERT_NE(cell, nullptr) << sortable.key;
        header = cell->parentWidget();
        const int reserved = sortable.column == NodesColumn::risk ? 22 : 0;
        EXPECT_LE(cell->fontMetrics().horizontalAdvance(sortable.text) + 6 + sortable.glyph + reserved, cell->width())
            << sortable.key;
        const QPoint at = cell->mapTo(viewport->window(), QPoint()) - viewport->mapTo(viewport->window(), QPoint());
        EXPECT_EQ(at.x(), int(column(boxes, sortable.column).left())) << sortable.key;
    }
    auto *risk = table->findChild<QWidget *>(QStringLiteral("node-sort-risk"));
    auto *legend = table->findChild<QWidget *>(QStringLiteral("node-risk-help-icon"));
    ASSERT_NE(legend, nullptr);
    EXPECT_TRUE(risk->geometry().contains(legend->geometry())) << "the legend's icon stays in its column";

    // Plain headers, painted by the header itself into the boxes of the rows.
    const int offset
        = viewport->mapTo(viewport->window(), QPoint()).x() - header->mapTo(header->window(), QPoint()).x();
    const std::pair<QString, NodesColumn> plain[] = {
        { pick("Name", "节点名称"), NodesColumn::name },
        { pick("Server", "服务器"), NodesColumn::server },
        { pick("Signal", "信号"), NodesColumn::signal },
        { pick("Status", "状态"), NodesColumn::status },
    };
    for (const auto &[text, which] : plain) {
        const QRectF box = column(boxes, which).translated(offset, 0);
        EXPECT_LE(header->fontMetrics().horizontalAdvance(text), box.width()) << text.toStdString();
        EXPECT_TRUE(QRectF(header->rect()).contains(box)) << text.toStdString();
    }

    // Badges at their natural size (never shrunk) and the short cell texts fit their columns.
    for (NodeProtocol protocol : allNodeProtocols()) {
        EXPECT_LE(pillSize(nodeProtocolLabel(protocol)).width(), column(boxes, NodesColumn::protocol).width())
            << nodeProtocolLabel(protocol).toStdString();
    }
    std::vector<PillLook> statuses { statusPillLook(NodeStatus::active, true, language) };
    for (NodeStatus status : { NodeStatus::active, NodeStatus::unreachable, NodeStatus::expired, NodeStatus::disabled,
             NodeStatus::unknown }) {
        statuses.push_back(statusPillLook(status, false, language));
    }
    for (const PillLook &look : statuses) {
        EXPECT_LE(pillSize(look.text).width(), column(boxes, NodesColumn::status).width()) << look.text.toStdString();
    }
    for (const TextPair &type : ipTypes) {
        const QString text = AppI18n::pick(type, language);
        EXPECT_LE(QFontMetricsF(cellFont).horizontalAdvance(text), column(boxes, NodesColumn::ipType).width())
            << text.toStdString();
    }
    // The names of the regions most nodes sit in are shown whole, never as a code or cut.
    for (const char *code : { "US", "JP", "HK", "SG", "KR", "TW", "DE" }) {
        const QString region = regionName(QString::fromLatin1(code), language);
        EXPECT_NE(region.toUpper(), QString::fromLatin1(code)) << code;
        EXPECT_LE(QFontMetricsF(cellFont).horizontalAdvance(region), column(boxes, NodesColumn::region).width())
            << region.toStdString();
    }
    // "Timeout" whole in both latency columns, in the face it is drawn in: the monospace one for the words it
    // writes, the UI face for the others (an Arabic word set glyph by glyph from a fallback would fall apart).
    const QString timeout = tableLatencyLook(0, language).text;
    const QFont timeoutFont = tableLatencyFont(timeout);
    EXPECT_EQ(timeoutFont.families().front(),
        AppTheme::monoWrites(timeout) ? AppTheme::monoFamilies().front() : AppTheme::fontFamilies().front());
    for (NodesColumn latency : { NodesColumn::ping, NodesColumn::connection }) {
        EXPECT_LE(QFontMetricsF(timeoutFont).horizontalAdvance(timeout), column(boxes, latency).width())
            << timeout.toStdString();
    }

    // The columns keep their order in the reading direction and stay inside the row.
    const bool rtl = language == QLatin1String("ar");
    for (size_t i = 1; i < boxes.size(); ++i) {
        if (rtl) {
            EXPECT_LE(boxes[i].right(), boxes[i - 1].left() + 0.01) << i;
        } else {
            EXPECT_GE(boxes[i].left(), boxes[i - 1].right() - 0.01) << i;
        }
        EXPECT_GE(boxes[i].left(), 0);
        EXPECT_LE(boxes[i].right(), viewport->width() + 0.01);
    }
    const qreal name = column(boxes, NodesColumn::name).width();
    const qreal region = column(boxes, NodesColumn::region).width();
    m_window.reset();
    if (language == QLatin1String("en")) {
        return;
    }
    // Longer badges and headers take their room from the narrow columns' spare first, then from the server
    // column: names keep the width they have in English, less only what longer region names take beyond the
    // English ones, unless the server column is down to its own least width (ten characters).
    const qreal server = column(boxes, NodesColumn::server).width();
    const auto inEnglish = show(QStringLiteral("en"))->columnBoxes();
    const qreal english = column(inEnglish, NodesColumn::name).width();
    const qreal longerRegions = std::max<qreal>(0, region - column(inEnglish, NodesColumn::region).width());
    const QFontMetricsF serverMetrics(AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal));
    const qreal serverLeast
        = std::max(std::ceil(QFontMetricsF(AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold))
                                 .horizontalAdvance(pick("Server", "服务器"))),
              std::ceil(10 * serverMetrics.averageCharWidth()))
        + 1;
    if (name < english - longerRegions - 1) {
        EXPECT_LE(server, serverLeast + 0.5) << "the names gave room the server column still had";
    }
}

// A region name longer than the common ones ("United Kingdom") takes the room the narrow columns have beyond their
// badges and texts (the protocol column's, for one) and the server column's, and is shown whole where that room
// suffices, as in the 1920x1080 window; the names keep their width either way.
TEST_P(NodesTableWidthsTest, ARegionOfTheNodesShownTakesTheNarrowColumnsSpareRoom)
{
    const QString language = QString::fromLatin1(GetParam());
    std::vector<Node> nodes = manyNodes();
    nodes[3].country = QStringLiteral("gb");
    nodes[7].country = QStringLiteral("jp");
    const QString region = regionName(QStringLiteral("gb"), language);
    const QFont cellFont = AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal);
    for (const QSize size : { QSize(1920, 1080), QSize() }) {
        NodesScreen *screen = nullptr;
        m_window = test::showInShellFrame(
            language, [&] { return screen = new NodesScreen(*m_container); }, size);
        runTask(m_container->read(nodesProvider)->loaded());
        runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot(nodeMaps(nodes), {}));
        runTask(m_container->read(nodesProvider)->refresh());
        NodesTable *table = screen->myNodesTable();
        ASSERT_TRUE(test::waitUntil([table] { return table->model()->visibleCount() == 20; }));
        QCoreApplication::processEvents();
        const qreal width = table->list()->viewport()->width();
        const auto boxes = table->columnBoxes();
        const auto common = nodesColumnBoxes(width, table->reorderable(), table->list()->layoutDirection(), language);
        EXPECT_NEAR(column(boxes, NodesColumn::name).width(), column(common, NodesColumn::name).width(), 0.01)
            << "the names keep their width";
        const qreal need = QFontMetricsF(cellFont).horizontalAdvance(region);
        if (column(common, NodesColumn::region).width() >= need) {
            continue;
        }
        // Whole, or the room the others had is all taken: the protocol column then holds just its widest badge
        // and the server column its ten characters.
        qreal widestPill = 0;
        for (NodeProtocol protocol : allNodeProtocols()) {
            widestPill = std::max(widestPill, pillSize(nodeProtocolLabel(protocol)).width());
        }
        if (column(boxes, NodesColumn::region).width() < need) {
            EXPECT_LE(column(boxes, NodesColumn::protocol).width(),
                std::max<qreal>(widestPill,
                    QFontMetricsF(AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold))
                            .horizontalAdvance(
                                AppI18n::pick({ QStringLiteral("Protocol"), QStringLiteral("协议") }, language))
                        + 16)
                    + 2)
                << region.toStdString() << " is cut while the protocol column has room";
            const QFontMetricsF serverMetrics(AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal));
            EXPECT_LE(column(boxes, NodesColumn::server).width(),
                std::max(std::ceil(10 * serverMetrics.averageCharWidth()),
                    std::ceil(QFontMetricsF(AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold))
                                  .horizontalAdvance(
                                      AppI18n::pick({ QStringLiteral("Server"), QStringLiteral("服务器") }, language))))
                    + 1.5)
                << region.toStdString() << " is cut while the server column has room";
        }
        if (size.isValid() && language == QLatin1String("en")) {
            EXPECT_GE(column(boxes, NodesColumn::region).width(), need) << "whole at 1920x1080";
        }
        m_window.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, NodesTableWidthsTest,
    ::testing::Values("en", "zh", "ru", "ko", "ja", "ar", "th", "hi", "es", "la", "de", "it", "pt", "tr", "vi", "id"),
    [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
} // namespace vesk
