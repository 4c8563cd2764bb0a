#pragma once

#include "client/core/i18n/app_i18n.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_enums.h"

#include <QColor>
#include <QWidget>

#include <array>
#include <optional>

class QLabel;
class QPainter;
class QTimer;

namespace vesk {

// The small read-only views that show a node at a glance, and the latency and risk colour scales every
// node list uses. Everything here is stateless; the painters draw into any QPainter so that the nodes
// table's delegate and the widgets share one look. GUI thread only.

// Risk level of a node's exit address, in scale order.
enum class NodeIPRisk { pristine, clean, neutral, mild, elevated, extreme };

const std::array<NodeIPRisk, 6> &allNodeIPRisks();
// Only a score of 0..100 has a level.
std::optional<NodeIPRisk> nodeIPRiskForScore(std::optional<int> score);
QColor nodeIPRiskEdgeColor(NodeIPRisk risk);
QColor nodeIPRiskMainColor(NodeIPRisk risk);
TextPair nodeIPRiskLabel(NodeIPRisk risk);
// The effect sentence of a level.
TextPair nodeIPRiskEffect(NodeIPRisk risk);
// "0–9" ... "71–100" (en dash).
QString nodeIPRiskRange(NodeIPRisk risk);
// The level's label, or "Risk unknown" without a level.
TextPair nodeIPRiskTooltip(std::optional<NodeIPRisk> risk);

TextPair nodeIPTypeText(NodeIpType type);
QString nodeIPTypeLabel(const QWidget *context, NodeIpType type);

QColor protocolColor(NodeProtocol protocol);

struct PillLook {
    QString text;
    QColor color;
    bool emphasised = false;
};
// The protocol pill: the protocol's label in its colour, compact and not emphasised.
PillLook protocolPillLook(NodeProtocol protocol);
// The status pill; `current` (the node the connection uses now) wins over every status.
PillLook statusPillLook(NodeStatus effectiveStatus, bool current, const QString &language);

// Lit bars for a connection latency: 0 or less none, below 50 four, below 100 three, below 200 two, else one.
int signalLevel(qint64 latencyMs);

struct LatencyLook {
    QString text;
    QColor color;
};
// The nodes table's scale: "—" untested, "Timeout" failed, green below 100, amber below 200, red from 200.
LatencyLook tableLatencyLook(qint64 latencyMs, const QString &language);
// The face of a latency cell's text: 11 px semi-bold monospace for figures, the UI face for a word the
// monospace face does not write (an Arabic or Thai "Timeout").
QFont tableLatencyFont(const QString &text);
// The node-group member scale: green below 150, amber below 300, red from 300.
QColor memberLatencyColor(qint64 latencyMs);

// --- painters
QFont pillFont();
// The size a pill of `text` takes on one line.
QSizeF pillSize(const QString &text);
// A pill in `box`; a compact pill scales its text down to fit the box's width.
void paintPill(QPainter &painter, const QRectF &box, const PillLook &look, bool compact = true);
// Four bottom-aligned bars starting at the left of `box`, vertically centred.
void paintSignalBars(QPainter &painter, const QRectF &box, int level);
QSizeF signalBarsSize();
// The 10 px dot with its glow, centred on `centre`.
void paintRiskDot(QPainter &painter, const QPointF &centre, std::optional<NodeIPRisk> risk);

// --- widgets
// The seven lines of the risk legend, in the language given.
QString nodeIPRiskLegendHtml(const QString &language);

// The "?" help target ("node-risk-help-icon") whose hover shows the legend ("node-risk-help-tooltip").
class NodeIPRiskLegendHelp : public QWidget {
    Q_OBJECT
public:
    explicit NodeIPRiskLegendHelp(QWidget *parent = nullptr);
    QSize sizeHint() const override { return { 18, 18 }; }
    // The legend popup while it is shown, else null.
    QWidget *legend() const { return m_legend; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void showLegend();
    QWidget *m_legend = nullptr;
    QTimer *m_hover;
};

// The two texts of a node-group member's latencies, "PING <value>" and "Proxy latency <value>", in the
// language of `context`'s scope.
struct NodeGroupLatencyTexts {
    QString ping;
    QString proxy;
};
NodeGroupLatencyTexts nodeGroupLatencyTexts(const QWidget *context, const Node &node);
// The two texts as a wrapping row (12 px apart, 2 px between rows, 11 px medium) in the member scale: the
// height they take in `width`, and their painting into `box` (mirrored right to left when `rtl`).
QFont nodeGroupLatencyFont();
int nodeGroupLatenciesHeight(const NodeGroupLatencyTexts &texts, int width);
// Where the two texts go in `box` and what of them is shown there: each whole when the row has room for it, the
// proxy text on a second row when the two do not fit side by side; right to left from the right edge.
struct NodeGroupLatencyLayout {
    QRect ping;
    QString pingShown;
    QRect proxy;
    QString proxyShown;
};
NodeGroupLatencyLayout nodeGroupLatencyLayout(const QRect &box, const NodeGroupLatencyTexts &texts, bool rtl);
void paintNodeGroupLatencies(
    QPainter &painter, const QRect &box, const NodeGroupLatencyTexts &texts, const Node &node, bool rtl);

// The member latencies of a node as a widget, drawn by the painter above.
class NodeGroupLatencies : public QWidget {
    Q_OBJECT
public:
    explicit NodeGroupLatencies(const Node &node, QWidget *parent = nullptr);
    QString pingText() const { return m_texts.ping; }
    QString proxyText() const { return m_texts.proxy; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    Node m_node;
    NodeGroupLatencyTexts m_texts;
};

} // namespace vesk
