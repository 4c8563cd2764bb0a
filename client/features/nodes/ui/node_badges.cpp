/*
 * Turns a node's measurements and settings into the small signs shown for it: risk dot, protocol
 * and status pills, signal bars and latency texts. Raw values first pass through mapping functions
 * that give a colour, a text or a look struct, and the painters then draw these into the QPainter
 * they are handed. Texts are held as English and Chinese pairs until a language or a context
 * widget picks one. Two widgets build on this: a help icon that opens the risk legend after a
 * short hover, and a latency row whose sizing and painting share one wrap rule.
 */
#include "client/features/nodes/ui/node_badges.h"

#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

// The fixed facts of one risk level. The colours are 0xAARRGGBB values, and `range` is display
// text that plays no part in choosing a level.
struct RiskRow {
    QRgb edge;
    QRgb main;
    TextPair label;
    TextPair effect;
    const char *range;
};

const RiskRow &riskRow(NodeIPRisk risk)
{
    // Built once, on the first call, so the references handed out stay valid. The rows must follow
    // the order of NodeIPRisk, and the range texts must be kept in step by hand with the limits in
    // nodeIPRiskForScore.
    static const std::array<RiskRow, 6> rows { {
        { 0xFF166534, 0xFF22C55E, { QStringLiteral("Extremely clean"), QStringLiteral("极度纯净") },
            { QStringLiteral("Less likely to trigger extra checks"), QStringLiteral("通常较少触发额外验证") }, "0–9" },
        { 0xFF22C55E, 0xFF4ADE80, { QStringLiteral("Clean"), QStringLiteral("纯净") },
            { QStringLiteral("Usually accessible; site rules still apply"),
                QStringLiteral("一般可正常访问，仍取决于网站策略") },
            "10–24" },
        { 0xFF9CA824, 0xFFD9E041, { QStringLiteral("Neutral"), QStringLiteral("中性") },
            { QStringLiteral("Some services may request a CAPTCHA"), QStringLiteral("部分服务可能要求验证码") },
            "25–39" },
        { 0xFFEAB308, 0xFFFDE047, { QStringLiteral("Mild risk"), QStringLiteral("轻微风险") },
            { QStringLiteral("May face more CAPTCHA or sign-in checks"),
                QStringLiteral("可能更频繁遇到验证码或登录验证") },
            "40–54" },
        { 0xFFF97316, 0xFFFB923C, { QStringLiteral("Elevated risk"), QStringLiteral("稍高风险") },
            { QStringLiteral("May face access limits or extra verification"),
                QStringLiteral("可能被限制访问或要求额外身份验证") },
            "55–70" },
        { 0xFF991B1B, 0xFFEF4444, { QStringLiteral("Extreme risk"), QStringLiteral("极度风险") },
            { QStringLiteral("May be blocked or have sign-in and account restrictions"),
                QStringLiteral("可能被拦截或限制登录，账号也可能受限") },
            "71–100" },
    } };
    // The enum value is the index, with no bounds check: neutral is 2 and takes the third row. A
    // new level needs its row here and a larger array, or this reads past the end.
    return rows[static_cast<size_t>(risk)];
}

QString pick(const TextPair &pair, const QString &language)
{
    return AppI18n::pick(pair, language);
}

} // namespace

// Scale order, lowest risk first; the legend prints its lines in this order.
const std::array<NodeIPRisk, 6> &allNodeIPRisks()
{
    static const std::array<NodeIPRisk, 6> all { NodeIPRisk::pristine, NodeIPRisk::clean, NodeIPRisk::neutral,
        NodeIPRisk::mild, NodeIPRisk::elevated, NodeIPRisk::extreme };
    return all;
}

std::optional<NodeIPRisk> nodeIPRiskForScore(std::optional<int> score)
{
    // The empty test has to come first, since reading an empty optional is undefined. Scores such
    // as -1 or 101 get no level instead of being clamped to the nearest one.
    if (!score || *score < 0 || *score > 100) {
        return std::nullopt;
    }
    const int value = *score;
    // The limits are exclusive and tested upwards, so each test may rely on the ones before it: 9
    // is pristine, 10 is clean, 54 is mild.
    if (value < 10) {
        return NodeIPRisk::pristine;
    }
    if (value < 25) {
        return NodeIPRisk::clean;
    }
    if (value < 40) {
        return NodeIPRisk::neutral;
    }
    if (value < 55) {
        return NodeIPRisk::mild;
    }
    // The top level is tested from the other side: 70 fails this test and stays elevated, 71 is
    // extreme. What is left over is 55 to 70.
    if (value > 70) {
        return NodeIPRisk::extreme;
    }
    return NodeIPRisk::elevated;
}

QColor nodeIPRiskEdgeColor(NodeIPRisk risk)
{
    return QColor::fromRgba(riskRow(risk).edge);
}

QColor nodeIPRiskMainColor(NodeIPRisk risk)
{
    return QColor::fromRgba(riskRow(risk).main);
}

TextPair nodeIPRiskLabel(NodeIPRisk risk)
{
    return riskRow(risk).label;
}

TextPair nodeIPRiskEffect(NodeIPRisk risk)
{
    return riskRow(risk).effect;
}

QString nodeIPRiskRange(NodeIPRisk risk)
{
    // The range holds an en dash, which is several bytes in UTF-8, so it must be decoded as UTF-8
    // and not as Latin-1.
    return QString::fromUtf8(riskRow(risk).range);
}

TextPair nodeIPRiskTooltip(std::optional<NodeIPRisk> risk)
{
    return risk ? nodeIPRiskLabel(*risk) : TextPair { QStringLiteral("Risk unknown"), QStringLiteral("风险未知") };
}

TextPair nodeIPTypeText(NodeIpType type)
{
    switch (type) {
    case NodeIpType::home:
        return { QStringLiteral("Residential"), QStringLiteral("住宅") };
    case NodeIpType::idc:
        return { QStringLiteral("IDC"), QStringLiteral("机房") };
    default:
        return { QStringLiteral("Unknown"), QStringLiteral("未知") };
    }
}

QString nodeIPTypeLabel(const QWidget *context, NodeIpType type)
{
    return vesk::tr(context, nodeIPTypeText(type));
}

QColor protocolColor(NodeProtocol protocol)
{
    // Related protocols share a colour. There is no default label, which lets a compiler that
    // checks enum switches point out an unhandled protocol; such a value would get the grey below,
    // like `unknown`.
    switch (protocol) {
    case NodeProtocol::vlessVision:
    case NodeProtocol::vlessReality:
        return QColor::fromRgba(0xFF3B82F6);
    case NodeProtocol::trojan:
        return QColor::fromRgba(0xFFA855F7);
    case NodeProtocol::vmess:
        return QColor::fromRgba(0xFF06B6D4);
    case NodeProtocol::hysteria2:
        return QColor::fromRgba(0xFFF59E0B);
    case NodeProtocol::tuic:
        return QColor::fromRgba(0xFFEC4899);
    case NodeProtocol::shadowsocks:
    case NodeProtocol::shadowsocksR:
        return QColor::fromRgba(0xFF14B8A6);
    case NodeProtocol::socks5:
    case NodeProtocol::http:
    case NodeProtocol::ssh:
        return QColor::fromRgba(0xFF64748B);
    case NodeProtocol::snell:
    case NodeProtocol::anyTls:
    case NodeProtocol::trustTunnel:
        return QColor::fromRgba(0xFF0EA5E9);
    case NodeProtocol::mieru:
    case NodeProtocol::sudoku:
        return QColor::fromRgba(0xFF22C55E);
    case NodeProtocol::masque:
    case NodeProtocol::wireGuard:
        return QColor::fromRgba(0xFF8B5CF6);
    case NodeProtocol::unknown:
        break;
    }
    return QColor::fromRgba(0xFF78839A);
}

PillLook statusPillLook(NodeStatus effectiveStatus, bool current, const QString &language)
{
    // Puts the mark before the translated text. The marks are UTF-8 literals with their own
    // trailing space, so the text follows without another separator.
    const auto look = [&language](const char *mark, const TextPair &text, QRgb color, bool emphasised = false) {
        return PillLook { QString::fromUtf8(mark) + pick(text, language), QColor::fromRgba(color), emphasised };
    };
    // Tested before the status, so a node in use reads "Connected" even when its status is
    // expired. This is the one emphasised look, which gives it the stronger fill in paintPill.
    if (current) {
        return look("● ", { QStringLiteral("Connected"), QStringLiteral("已连接") }, 0xFF3B82F6, true);
    }
    switch (effectiveStatus) {
    case NodeStatus::active:
        return look("● ", { QStringLiteral("Available"), QStringLiteral("在线") }, 0xFF22C55E);
    case NodeStatus::unreachable:
        return look("○ ", { QStringLiteral("Unavailable"), QStringLiteral("不可达") }, 0xFFEF4444);
    case NodeStatus::expired:
        return look("○ ", { QStringLiteral("Expired"), QStringLiteral("已过期") }, 0xFFF59E0B);
    case NodeStatus::disabled:
        return look("○ ", { QStringLiteral("Disabled"), QStringLiteral("已禁用") }, 0xFF78839A);
    case NodeStatus::unknown:
        break;
    }
    return look("○ ", { QStringLiteral("Not tested"), QStringLiteral("未检测") }, 0xFF78839A);
}

int signalLevel(qint64 latencyMs)
{
    if (latencyMs <= 0) {
        return 0;
    }
    // The limits are exclusive: 49 ms lights four bars, 50 ms three, 199 ms two and 200 ms one.
    if (latencyMs < 50) {
        return 4;
    }
    if (latencyMs < 100) {
        return 3;
    }
    if (latencyMs < 200) {
        return 2;
    }
    return 1;
}

LatencyLook tableLatencyLook(qint64 latencyMs, const QString &language)
{
    if (latencyMs < 0) {
        return { QStringLiteral("—"), QColor::fromRgba(0xFF78839A) };
    }
    // Zero stands for a failed test and a negative value for no test at all, so zero must be
    // caught before the colour scale, where it would count as below 100 and turn green.
    if (latencyMs == 0) {
        return { pick({ QStringLiteral("Timeout"), QStringLiteral("超时") }, language), QColor::fromRgba(0xFFEF4444) };
    }
    const QRgb color = latencyMs < 100 ? 0xFF22C55E : latencyMs < 200 ? 0xFFF59E0B : 0xFFEF4444;
    return { QStringLiteral("%1ms").arg(latencyMs), QColor::fromRgba(color) };
}

QFont tableLatencyFont(const QString &text)
{
    return AppTheme::makeFont(
        AppTheme::monoWrites(text) ? AppTheme::monoFamilies() : AppTheme::fontFamilies(), 11, QFont::DemiBold);
}

QColor memberLatencyColor(qint64 latencyMs)
{
    if (latencyMs < 0) {
        return QColor::fromRgba(0xFF78839A);
    }
    // Zero is a failure and shares the red of slow values; without this test it would fall under
    // 150 and look fast. 149 is green, 150 amber and 300 red.
    if (latencyMs == 0 || latencyMs >= 300) {
        return QColor::fromRgba(0xFFEF4444);
    }
    return QColor::fromRgba(latencyMs < 150 ? 0xFF22C55E : 0xFFF59E0B);
}

QFont pillFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold);
}

QSizeF pillSize(const QString &text)
{
    const QFontMetricsF metrics(pillFont());
    // The 14 is twice the 7 px side inset that paintPill takes off the box, so the two must change
    // together. A 40 px text gives a 54 px pill and gets its 40 px back when painted.
    return { metrics.horizontalAdvance(text) + 14, metrics.height() + 6 };
}

void paintPill(QPainter &painter, const QRectF &box, const PillLook &look, bool compact)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = look.color;
    fill.setAlphaF(look.emphasised ? 0.20 : 0.12);
    QColor border = look.color;
    border.setAlphaF(0.30);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    // The outline is 1 px wide and centred on its path. Moving the path in by half a pixel keeps
    // the whole stroke inside the box and on full pixels.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    QFont font = pillFont();
    const QRectF text = box.adjusted(7, 0, -7, 0);
    if (compact) {
        const qreal natural = QFontMetricsF(font).horizontalAdvance(look.text);
        // Shrinks the font by the ratio of room to need: at 10 px, a 60 px text in 45 px of room
        // gives 7.5, cut to 7. Below 6 px it stops shrinking, so a very long text can still be
        // wider than its room. A box with no room left after the insets keeps the normal size.
        if (natural > text.width() && text.width() > 0) {
            font.setPixelSize(std::max(6, int(font.pixelSize() * text.width() / natural)));
        }
    }
    painter.setFont(font);
    painter.setPen(look.color);
    painter.drawText(text, Qt::AlignCenter | (compact ? Qt::TextSingleLine : Qt::TextWordWrap), look.text);
    painter.restore();
}

QSizeF signalBarsSize()
{
    // Four bars of 3 px with three gaps of 2 px make 18 px; the height of 10 is that of the
    // tallest bar. paintSignalBars repeats these numbers in its step of 5 and its heights.
    return { 4 * 3 + 3 * 2, 10 };
}

void paintSignalBars(QPainter &painter, const QRectF &box, int level)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Half of the tallest bar's 10 px below the centre, so that the group as a whole is centred
    // while the bars stand on one line.
    const qreal bottom = box.center().y() + 5;
    for (int i = 0; i < 4; ++i) {
        const qreal height = 4 + 2 * i;
        // The heights run 4, 6, 8 and 10. Bars from `level` upwards are still drawn, in a faint
        // white, so level 0 shows four dim bars and not an empty cell.
        painter.setBrush(i < level ? QColor::fromRgba(0xFF60A5FA) : QColor::fromRgba(0x14FFFFFF));
        painter.drawRoundedRect(QRectF(box.left() + i * 5, bottom - height, 3, height), 1, 1);
    }
    painter.restore();
}

void paintRiskDot(QPainter &painter, const QPointF &centre, std::optional<NodeIPRisk> risk)
{
    const QColor main = risk ? nodeIPRiskMainColor(*risk) : QColor::fromRgba(0xFF8A94A8);
    const QColor edge = risk ? nodeIPRiskEdgeColor(*risk) : QColor::fromRgba(0xFF78839A);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The glow: the main colour fading out over the blur radius around the dot.
    QColor glow = main;
    glow.setAlphaF(risk ? 0.70 : 0.35);
    // The radius adds up to 11.5, the same as the ellipse filled with it below, so the glow
    // reaches full transparency just at the rim. Change both together, or a hard edge appears.
    QRadialGradient halo(centre, 5 + 1 + 9 / 2.0 + 1);
    halo.setColorAt(0, glow);
    halo.setColorAt(0.55, QColor(glow.red(), glow.green(), glow.blue(), int(glow.alpha() * 0.45)));
    // Keeps the red, green and blue of the glow and drops just the alpha, so the fade does not
    // drift towards another colour.
    halo.setColorAt(1, QColor(glow.red(), glow.green(), glow.blue(), 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(centre, 11.5, 11.5);
    QRadialGradient body(centre, 5);
    // Moves each channel a fifth of the way to 255, for a lighter middle: a channel of 34 becomes
    // 34 + 221 * 0.2, about 78.
    const QColor light(main.red() + (255 - main.red()) * 0.2, main.green() + (255 - main.green()) * 0.2,
        main.blue() + (255 - main.blue()) * 0.2);
    body.setColorAt(0, light);
    body.setColorAt(0.55, main);
    body.setColorAt(1.0, edge);
    painter.setBrush(body);
    painter.setPen(QPen(edge, 1));
    // A radius of 4.5 plus half of the 1 px outline reaches 5, which makes the dot 10 px across.
    painter.drawEllipse(centre, 4.5, 4.5);
    painter.restore();
}

PillLook protocolPillLook(NodeProtocol protocol)
{
    return { nodeProtocolLabel(protocol), protocolColor(protocol), false };
}

QString nodeIPRiskLegendHtml(const QString &language)
{
    QString html = QStringLiteral("<div style=\"line-height:155%; font-size:11px; color:#E8EDF5\">");
    for (NodeIPRisk risk : allNodeIPRisks()) {
        // The four values go in with one arg() call, so a percent sign inside a label could not be
        // taken for a later placeholder. The label and effect are escaped because they land in
        // markup; the colour name and the range come from the fixed table and hold no markup
        // characters.
        html += QStringLiteral("<span style=\"color:%1\">●&nbsp;&nbsp;</span>%2&nbsp;&nbsp;%3 — %4<br/>")
                    .arg(nodeIPRiskMainColor(risk).name(), nodeIPRiskRange(risk),
                        pick(nodeIPRiskLabel(risk), language).toHtmlEscaped(),
                        pick(nodeIPRiskEffect(risk), language).toHtmlEscaped());
    }
    html += QStringLiteral("<span style=\"color:#8A94A8\">%1</span></div>")
                .arg(pick(
                    { QStringLiteral("Scores are indicative; each service decides its own checks and restrictions."),
                        QStringLiteral("评分仅供参考；实际验证或限制由目标服务决定。") },
                    language)
                         .toHtmlEscaped());
    return html;
}

NodeIPRiskLegendHelp::NodeIPRiskLegendHelp(QWidget *parent)
    : QWidget(parent)
    , m_hover(new QTimer(this))
{
    setObjectName(QStringLiteral("node-risk-help-icon"));
    setFixedSize(18, 18);
    setCursor(Qt::WhatsThisCursor);
    setAccessibleName(vesk::tr(this, QStringLiteral("Explain risk levels"), QStringLiteral("查看风险等级说明")));
    // Single shot, so one stay of the pointer asks for the legend once. The delay keeps it from
    // flashing up when the pointer merely crosses the icon.
    m_hover->setSingleShot(true);
    m_hover->setInterval(350);
    connect(m_hover, &QTimer::timeout, this, &NodeIPRiskLegendHelp::showLegend);
}

void NodeIPRiskLegendHelp::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = QColor::fromRgba(0xFF3B82F6);
    fill.setAlphaF(0.18);
    painter.setBrush(fill);
    painter.setPen(QPen(QColor::fromRgba(0xFF3B82F6), 1));
    // Centred in the 18 px widget, the 15 px circle starts at 1.5, so its 1 px outline falls on
    // full pixels and keeps clear of the widget's edge.
    const QRectF circle(QRectF(rect()).center() - QPointF(7.5, 7.5), QSizeF(15, 15));
    painter.drawEllipse(circle);
    painter.setPen(QColor::fromRgba(0xFF60A5FA));
    painter.setFont(AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::Bold));
    painter.drawText(circle, Qt::AlignCenter, QStringLiteral("?"));
}

void NodeIPRiskLegendHelp::enterEvent(QEnterEvent *event)
{
    m_hover->start();
    QWidget::enterEvent(event);
}

void NodeIPRiskLegendHelp::leaveEvent(QEvent *event)
{
    // Stopping the timer cancels a legend that is still waiting. Without it the legend could open
    // after the pointer had gone, with no leave event left to close it.
    m_hover->stop();
    if (m_legend) {
        // deleteLater() acts once control is back in the event loop. Clearing the pointer now
        // makes legend() report null at once and lets showLegend() open a new one.
        m_legend->deleteLater();
        m_legend = nullptr;
    }
    QWidget::leaveEvent(event);
}

void NodeIPRiskLegendHelp::changeEvent(QEvent *event)
{
    // The language is looked up from the widget's place in the tree, so a new parent can change it
    // just as a language switch can.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        setAccessibleName(vesk::tr(this, QStringLiteral("Explain risk levels"), QStringLiteral("查看风险等级说明")));
    }
    QWidget::changeEvent(event);
}

void NodeIPRiskLegendHelp::showLegend()
{
    if (m_legend || !window()) {
        return;
    }
    // A child of the window, so it never outlives the page and needs no window of its own.
    auto *legend = new QLabel(window());
    legend->setObjectName(QStringLiteral("node-risk-help-tooltip"));
    legend->setTextFormat(Qt::RichText);
    legend->setWordWrap(true);
    legend->setText(nodeIPRiskLegendHtml(DesktopLocaleScope::of(this)));
    legend->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(10,16,32,235); border: 1px solid rgba(255,255,255,20);"
                       " border-radius: 6px; padding: 8px 10px; }"));
    legend->setMaximumWidth(420);
    // Leaves 8 px on each side of a narrow window: at 360 px the legend is 344 wide. The width is
    // fixed before adjustSize() so that the height is worked out for the wrapped text.
    legend->setFixedWidth(std::min(420, window()->width() - 16));
    legend->adjustSize();
    QPoint at = mapTo(window(), QPoint(0, height() + 6));
    // Centres the legend on the icon's left edge, then keeps it 8 px inside the window. With the
    // icon at 300 in a 360 px window, 300 - 172 is 128, but the limit is 360 - 344 - 8, so x
    // becomes 8. The inner max keeps the upper bound from falling below the lower one, which
    // std::clamp does not allow.
    at.setX(std::clamp(at.x() - legend->width() / 2, 8, std::max(8, window()->width() - legend->width() - 8)));
    if (at.y() + legend->height() > window()->height()) {
        // With too little room below, the legend goes above the icon, keeping the same 6 px gap.
        at.setY(mapTo(window(), QPoint(0, 0)).y() - legend->height() - 6);
    }
    legend->move(at);
    // The legend may come to lie over the icon. If it took mouse events, the icon would get a
    // leave event and close it again.
    legend->setAttribute(Qt::WA_TransparentForMouseEvents);
    legend->show();
    legend->raise();
    m_legend = legend;
}

NodeGroupLatencyTexts nodeGroupLatencyTexts(const QWidget *context, const Node &node)
{
    // The sign of the value carries the outcome: positive is a time, negative is untested and zero
    // is a failure, worded by the caller. A ping of 42 with a latency of 0 gives "PING 42ms" and
    // "Proxy latency Failed".
    const auto value = [context](qint64 ms, const TextPair &zero) {
        if (ms > 0) {
            return QStringLiteral("%1ms").arg(ms);
        }
        return ms < 0 ? vesk::tr(context, QStringLiteral("Untested"), QStringLiteral("未检测"))
                      : vesk::tr(context, zero);
    };
    return { QStringLiteral("PING ")
            + value(node.pingLatencyMs, { QStringLiteral("No reply"), QStringLiteral("无响应") }),
        vesk::tr(context, QStringLiteral("Proxy latency"), QStringLiteral("真延迟")) + QLatin1Char(' ')
            + value(node.latencyMs, { QStringLiteral("Failed"), QStringLiteral("失败") }) };
}

QFont nodeGroupLatencyFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Medium);
}

namespace {

constexpr int kLatencyGap = 12;
constexpr int kLatencyRowGap = 2;

// A text's width in whole pixels, rounded up: a text given exactly this room is never cut.
int latencyTextWidth(const QString &text)
{
    return int(std::ceil(QFontMetricsF(nodeGroupLatencyFont()).horizontalAdvance(text)));
}

// Whether the proxy text goes on a second row of `width`.
bool latenciesWrap(const NodeGroupLatencyTexts &texts, int width)
{
    // Texts of 60 and 90 px need 162 with the gap: a width of 162 keeps one row, 161 wraps. Height
    // and layout both ask here, so the space reserved matches what is painted.
    return latencyTextWidth(texts.ping) + kLatencyGap + latencyTextWidth(texts.proxy) > width;
}

} // namespace

int nodeGroupLatenciesHeight(const NodeGroupLatencyTexts &texts, int width)
{
    const int line = QFontMetrics(nodeGroupLatencyFont()).height();
    return latenciesWrap(texts, width) ? 2 * line + kLatencyRowGap : line;
}

NodeGroupLatencyLayout nodeGroupLatencyLayout(const QRect &box, const NodeGroupLatencyTexts &texts, bool rtl)
{
    const QFontMetricsF metrics(nodeGroupLatencyFont());
    const int line = QFontMetrics(nodeGroupLatencyFont()).height();
    const bool wrap = latenciesWrap(texts, box.width());
    const int pingWidth = std::min(box.width(), latencyTextWidth(texts.ping));
    // Each text in a box as wide as itself (less when the row is too narrow), from the reading side.
    QRect ping(box.left(), box.top(), pingWidth, line);
    // On a second row the proxy text starts at the box's left and may use its full width. On a
    // shared row it starts after the ping text and the gap, and the clamp keeps its width from
    // going negative.
    QRect proxy = wrap
        ? QRect(
            box.left(), box.top() + line + kLatencyRowGap, std::min(box.width(), latencyTextWidth(texts.proxy)), line)
        : QRect(box.left() + pingWidth + kLatencyGap, box.top(),
            std::clamp(latencyTextWidth(texts.proxy), 0, std::max(0, box.width() - pingWidth - kLatencyGap)), line);
    const auto at = [&box, rtl](const QRect &part) {
        // Mirrors a part inside the box. QRect::right() is the last pixel within, so in a box from
        // 0 to 199 a part from 0 to 59 moves to 199 - 59 = 140 and ends at 199.
        return rtl ? QRect(box.left() + box.right() - part.right(), part.top(), part.width(), part.height()) : part;
    };
    return { at(ping), metrics.elidedText(texts.ping, Qt::ElideRight, ping.width()), at(proxy),
        metrics.elidedText(texts.proxy, Qt::ElideRight, proxy.width()) };
}

void paintNodeGroupLatencies(
    QPainter &painter, const QRect &box, const NodeGroupLatencyTexts &texts, const Node &node, bool rtl)
{
    const NodeGroupLatencyLayout layout = nodeGroupLatencyLayout(box, texts, rtl);
    // Absolute: the painter of a right-to-left view would turn a plain alignment around.
    const Qt::Alignment lead = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    painter.save();
    painter.setFont(nodeGroupLatencyFont());
    // Each text is coloured by its own measurement, so a good ping can stand in green beside a
    // failed proxy test in red.
    painter.setPen(memberLatencyColor(node.pingLatencyMs));
    painter.drawText(layout.ping, Qt::AlignVCenter | lead, layout.pingShown);
    painter.setPen(memberLatencyColor(node.latencyMs));
    painter.drawText(layout.proxy, Qt::AlignVCenter | lead, layout.proxyShown);
    painter.restore();
}

NodeGroupLatencies::NodeGroupLatencies(const Node &node, QWidget *parent)
    : QWidget(parent)
    , m_node(node)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Tells a parent layout to ask heightForWidth(), so the row can grow to two lines when its
    // column gets narrow.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    retranslate();
}

int NodeGroupLatencies::heightForWidth(int width) const
{
    return nodeGroupLatenciesHeight(m_texts, width);
}

QSize NodeGroupLatencies::sizeHint() const
{
    // Asks for exactly the width at which latenciesWrap() still answers no, so at its preferred
    // size the widget is one line high.
    const int width = latencyTextWidth(m_texts.ping) + kLatencyGap + latencyTextWidth(m_texts.proxy);
    return { width, QFontMetrics(nodeGroupLatencyFont()).height() };
}

void NodeGroupLatencies::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintNodeGroupLatencies(painter, rect(), m_texts, m_node, layoutDirection() == Qt::RightToLeft);
}

void NodeGroupLatencies::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

// Must run whenever the language may have changed, as the texts are stored and not looked up while
// painting. New texts can have other widths, so the layout is told first; the explicit repaint
// covers the case where the size stays the same.
void NodeGroupLatencies::retranslate()
{
    m_texts = nodeGroupLatencyTexts(this, m_node);
    updateGeometry();
    update();
}

} // namespace vesk
