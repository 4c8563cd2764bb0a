// The nodes page in a 1280x720 window, in every language the app offers: every header of the table and
// every badge and short text of its cells fits the column it is painted in, measured with the fonts they are
// painted with, and the header lines up with the rows below it.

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

    // The page as the shell shows it in a 1280x720 window.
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

TEST_P(NodesTableWidthsTest, NoHeaderBadgeOrShortTextIsCutAt1280x720)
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
    const QFont latencyFont = AppTheme::makeFont(AppTheme::monoFamilies(), 11, QFont::DemiBold);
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
        EXPECT_LE(
            cell->fontMetrics().horizontalAdvance(sortable.text) + 6 + sortable.glyph + reserved, cell->width())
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
    for (NodeStatus status : { NodeStatus::active, NodeStatus::unreachable, NodeStatus::expired,
             NodeStatus::disabled, NodeStatus::unknown }) {
        statuses.push_back(statusPillLook(status, false, language));
    }
    for (const PillLook &look : statuses) {
        EXPECT_LE(pillSize(look.text).width(), column(boxes, NodesColumn::status).width())
            << look.text.toStdString();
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
    const QString timeout = tableLatencyLook(0, language).text;
    for (NodesColumn latency : { NodesColumn::ping, NodesColumn::connection }) {
        EXPECT_LE(QFontMetricsF(latencyFont).horizontalAdvance(timeout), column(boxes, latency).width())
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
    // Longer badges and headers take their room from the narrow columns' spare first: names keep the width
    // they have in English, less only what longer region names take beyond the English ones.
    const auto inEnglish = show(QStringLiteral("en"))->columnBoxes();
    const qreal english = column(inEnglish, NodesColumn::name).width();
    const qreal longerRegions = std::max<qreal>(0, region - column(inEnglish, NodesColumn::region).width());
    EXPECT_GE(name, english - longerRegions - 1);
}

INSTANTIATE_TEST_SUITE_P(Languages, NodesTableWidthsTest,
    ::testing::Values("en", "zh", "ru", "ko", "ja", "ar", "th", "hi", "es", "la", "de", "it", "pt", "tr", "vi", "id"),
    [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
} // namespace vesk
