/*
 * Gathers the dashboard's rules for numbers, colours, wording and geometry in free functions that
 * work on plain values and hold no widget. Callers pass in measured sizes or current states and
 * get back a text, a colour or a description of what to show. CurrentNodeCard, for one, passes its
 * width and font size to compactSwitchButtons() and styles its buttons by the answer. The layout
 * functions return rectangles or choices and move nothing themselves.
 */
#include "client/features/dashboard/ui/dashboard_format.h"

#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/ui/theme/app_palette.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace vesk::dashboard {

// Units step by 1024, so 1536 reads 1.5 KB/s. MB/s is the largest unit: 2147483648 bytes per
// second reads 2048.0 MB/s.
RateText rateText(qint64 bytesPerSecond)
{
    if (bytesPerSecond < 1024) {
        return { QString::number(bytesPerSecond), QStringLiteral("B/s") };
    }
    if (bytesPerSecond < 1048576) {
        return { QString::number(double(bytesPerSecond) / 1024.0, 'f', 1), QStringLiteral("KB/s") };
    }
    return { QString::number(double(bytesPerSecond) / 1048576.0, 'f', 1), QStringLiteral("MB/s") };
}

// Rounds to the nearest whole unit with halves going up: 1610612736 bytes are 1.5 units and read
// 2, while less than half a unit reads 0.
QString gbValue(qint64 bytes)
{
    return QString::number(std::llround(double(bytes) / 1073741824.0));
}

QRgb latencyColor(qint64 latencyMs)
{
    // Covers both untested (-1) and failed (0). The limits below are exclusive: 99 is success, 100
    // is warning and 300 is error.
    if (latencyMs <= 0) {
        return AppPalette::textMuted;
    }
    if (latencyMs < 100) {
        return AppPalette::success;
    }
    if (latencyMs < 300) {
        return AppPalette::warning;
    }
    return AppPalette::error;
}

QString twoDecimalRate(double mibPerSecond)
{
    return QString::number(mibPerSecond, 'f', 2) + QStringLiteral(" MB/s");
}

QString formatMbps(std::optional<double> mbps)
{
    // The negated comparison also catches NaN, which a test for <= 0 would let through.
    if (!mbps || !(*mbps > 0)) {
        return QStringLiteral("—");
    }
    return QString::number(*mbps, 'f', *mbps < 100 ? 1 : 0) + QStringLiteral(" Mbps");
}

// Picks the end of the dial as the first step that is not below the value: 50 gives 50, 50.1 gives
// 100. Anything over 500 gets 1000, even a value beyond 1000.
double speedScale(double shown)
{
    for (double step : { 10.0, 50.0, 100.0, 300.0, 500.0 }) {
        if (shown <= step) {
            return step;
        }
    }
    return 1000.0;
}

// The label tests stop before busy, but the action tests busy first. With protection active while
// connecting, the button reads Disconnect and runs nothing until the state settles. Recovering
// outranks stop for label, icon, colour and action, so it offers a reconnect.
HeroAction heroAction(MihomoStatus status, bool preflight, bool protectionActive)
{
    const bool recovering = status == MihomoStatus::recovering;
    const bool stop = status == MihomoStatus::connected || protectionActive;
    const bool busy = preflight || status == MihomoStatus::connecting || status == MihomoStatus::disconnecting;

    HeroAction action;
    if (preflight) {
        action.label = { QStringLiteral("Checking"), QStringLiteral("检测中") };
    } else if (recovering) {
        action.label = { QStringLiteral("Reconnect"), QStringLiteral("重新连接") };
    } else if (stop) {
        action.label = { QStringLiteral("Disconnect"), QStringLiteral("断开连接") };
    } else if (busy) {
        // Preflight was handled above, so busy here means either connecting or disconnecting.
        action.label = status == MihomoStatus::connecting
            ? TextPair { QStringLiteral("Connecting"), QStringLiteral("连接中") }
            : TextPair { QStringLiteral("Disconnecting"), QStringLiteral("断开中") };
    } else {
        action.label = { QStringLiteral("Connect"), QStringLiteral("一键连接") };
    }
    action.icon = recovering ? QStringLiteral("refresh-cw") : stop ? QStringLiteral("pause") : QStringLiteral("app:home");
    action.color = stop && !recovering ? AppPalette::error : AppPalette::accent;
    action.busy = busy;
    if (busy) {
        action.run = HeroAction::Run::none;
    } else if (recovering) {
        action.run = HeroAction::Run::reconnect;
    } else if (stop) {
        action.run = HeroAction::Run::disconnect;
    } else {
        action.run = HeroAction::Run::connect;
    }
    return action;
}

// Compares the outlet's four sevenths of the card with 660 pixels, scaled by the font. At size 12
// a card 1188 wide is compact and one 1189 wide is not; at size 15 the limit rises to about 1478.
bool compactSwitchButtons(double cardWidth, double scaledTwelve)
{
    return (cardWidth - 34.0) * 4.0 / 7.0 < 660.0 * scaledTwelve / 12.0;
}

// Anchors the panel bottom left and the stats bottom right, 8 pixels from the edges. For 1000 ×
// 400 the stats box is 280 wide at (712, 328). There c is 90, so the panel is 252 × 188 at (8,
// 204), with the chart in its upper 90 pixels and the speed part starting at 302.
MapAreaLayout mapAreaLayout(QSizeF area)
{
    const double w = area.width();
    const double h = area.height();
    MapAreaLayout layout;
    layout.showStats = h >= 150;
    if (layout.showStats) {
        const double statsWidth = std::clamp(0.28 * w, 280.0, 360.0);
        layout.stats = QRectF(w - 8 - statsWidth, h - 8 - 64, statsWidth, 64);
    }
    const double c = 0.9 * std::min(0.25 * h, 150.0);
    const double panelWidth = 0.9 * std::clamp(0.28 * w, 180.0, 340.0);
    const double panelHeight = 2 * c + 8;
    layout.panel = QRectF(8, h - 8 - panelHeight, panelWidth, panelHeight);
    const double half = (panelHeight - 8) / 2;
    layout.chart = QRectF(layout.panel.left(), layout.panel.top(), panelWidth, half);
    layout.speed = QRectF(layout.panel.left(), layout.panel.top() + half + 8, panelWidth, half);
    layout.chartCompact = h < 190;
    layout.speedCompact = c < 70;
    return layout;
}

// Caps the size and centres the rest: 2000 × 900 gives a box 1840 × 900 at x 80, y 0.
QRectF contentBox(QSizeF available)
{
    const double w = std::min(available.width(), 1840.0);
    const double h = std::min(available.height(), 1040.0);
    return QRectF((available.width() - w) / 2, (available.height() - h) / 2, w, h);
}

int outletCardHeight(double scaledTwelve)
{
    return scaledTwelve > 15 ? 128 : 104;
}

QString pickerSourceTitle(const std::optional<NodeSubscription> &subscription, const QString &language)
{
    if (!subscription) {
        return AppI18n::pick(QStringLiteral("My nodes"), language, QStringLiteral("我的节点"));
    }
    return AppI18n::pick(QStringLiteral("Subscriptions"), language, QStringLiteral("订阅节点")) + QStringLiteral(" · ")
        + subscription->name;
}

std::vector<PickerSection> pickerSections(const std::vector<Node> &nodes,
    const std::vector<NodeSubscription> &subscriptions, const QString &query, const QString &language)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QStringList tokens = query.trimmed().toLower().split(blanks, Qt::SkipEmptyParts);
    // Each string contains the empty string, so a blank query keeps every node.
    if (tokens.isEmpty()) {
        tokens << QString();
    }
    std::vector<PickerSection> result;
    for (const NodeGroupMemberSection &section :
        nodeGroupMemberSections(nodes, subscriptions, NodeGroupMemberSort::original)) {
        PickerSection shown { section.subscription, pickerSourceTitle(section.subscription, language), {} };
        for (const Node &node : section.nodes) {
            // The tokens may match in different fields, as long as each one matches somewhere. The
            // section title is included, so typing a subscription's name keeps all its nodes.
            const QString haystack = QStringList { node.name, node.server, QString::number(node.port),
                nodeProtocolKey(node.protocol), nodeProtocolLabel(node.protocol), node.country, shown.title }
                                         .join(QLatin1Char(' '))
                                         .toLower();
            const bool all = std::all_of(
                tokens.cbegin(), tokens.cend(), [&](const QString &token) { return haystack.contains(token); });
            if (all) {
                shown.nodes.push_back(node);
            }
        }
        // Sections without a match are dropped, so the result can be empty.
        if (!shown.nodes.empty()) {
            result.push_back(std::move(shown));
        }
    }
    return result;
}

// Tries the widest arrangement first. With titles of 60 (local) and 80 (LAN), address 120,
// dropdown 150 and modes 100, one row needs 654. From 404 there are two columns with the modes
// inline, from 310 two columns without them, and below that the parts are stacked.
ListenerLayoutChoice chooseListenerLayout(int width, const ListenerWidths &x)
{
    ListenerLayoutChoice choice;
    choice.localColumn = std::max(x.localTitle + 24, x.localAddress + 32);
    choice.modesInline = width >= choice.localColumn + 8 + x.lanTitle + 64 + x.modes;
    // Dropping the modes from the title line narrows this column, which is how two columns can
    // still fit after modesInline has turned false.
    const int lanColumn = std::max(x.lanTitle + 64 + (choice.modesInline ? x.modes : 0), x.dropdown);
    const int oneRow
        = x.localTitle + 24 + 8 + x.localAddress + 32 + 8 + x.lanTitle + 8 + x.dropdown + 64 + x.modes;
    if (width >= oneRow) {
        choice.arrangement = ListenerArrangement::oneRow;
        choice.modesInline = true;
    } else if (width >= choice.localColumn + 8 + lanColumn) {
        choice.arrangement = ListenerArrangement::twoColumns;
    } else {
        choice.arrangement = ListenerArrangement::stacked;
    }
    return choice;
}

} // namespace vesk::dashboard
