#pragma once

#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/state/mihomo_state.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/connect/ui/subscription_connect_button.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"

#include <QRectF>
#include <QRgb>
#include <QSizeF>
#include <QString>

#include <optional>
#include <vector>

// The numbers and texts the dashboard's regions derive from their inputs. Pure functions: no widgets,
// no providers, so the rules can be checked on their own.
namespace vesk::dashboard {

// A rate as the statistics strip shows it: below 1024 the integer with "B/s"; below 1048576 KiB with one
// decimal and "KB/s"; else MiB with one decimal and "MB/s".
struct RateText {
    QString value;
    QString unit;
    bool operator==(const RateText &) const = default;
};
RateText rateText(qint64 bytesPerSecond);
// Bytes in GiB rounded to a whole number ("0" below half a GiB).
QString gbValue(qint64 bytes);
// Grey for 0 or less, green below 100, amber below 300, red from 300.
QRgb latencyColor(qint64 latencyMs);
// A chart label: the value with exactly two decimals and " MB/s".
QString twoDecimalRate(double mibPerSecond);

// "—" for none or a value not above 0; one decimal below 100, none from 100 upwards; then " Mbps".
QString formatMbps(std::optional<double> mbps);
// The gauge's full-scale value for the shown value: 10, 50, 100, 300, 500 or 1000 Mbit/s.
double speedScale(double shown);

// What the connect card's action button shows and does.
struct HeroAction {
    enum class Run { none, connect, reconnect, disconnect };
    TextPair label;
    QString icon; // glyph name; hidden behind the spinner while busy
    QRgb color;
    bool busy = false; // spinner, disabled
    Run run = Run::none;
};
HeroAction heroAction(MihomoStatus status, bool preflight, bool protectionActive);

// The wording of a subscription connect is shared with the nodes page's connect buttons.
using vesk::subscriptionConnectionLabel;
using vesk::subscriptionConnectRunning;

// The outlet card's switch buttons drop to icons when (width − 34) × 4 / 7 < 660 × s / 12, where s is the
// size a 12 px font takes at the current text scale.
bool compactSwitchButtons(double cardWidth, double scaledTwelve);

// The regions laid over the map area of the given size, in the area's coordinates.
struct MapAreaLayout {
    bool showStats = false;
    QRectF stats;
    QRectF panel; // chart above speed card
    QRectF chart;
    QRectF speed;
    bool chartCompact = false;
    bool speedCompact = false;
};
MapAreaLayout mapAreaLayout(QSizeF area);
// The content box: centred, at most 1840 × 1040.
QRectF contentBox(QSizeF available);
// The outlet card's height: 104, or 128 with large text (a 12 px font becomes more than 15 px).
int outletCardHeight(double scaledTwelve);

// One section of the node picker: the nodes of one subscription (or of none) that match the search.
struct PickerSection {
    std::optional<NodeSubscription> subscription;
    QString title;
    std::vector<Node> nodes;
};
// "My nodes" for the own nodes, else "Subscriptions · <name>", in `language`.
QString pickerSourceTitle(const std::optional<NodeSubscription> &subscription, const QString &language);
// The sections left after the search: every white-space separated token of the lower-cased, trimmed
// query must occur in the node's name, server, port, protocol key and label, country and section title.
std::vector<PickerSection> pickerSections(const std::vector<Node> &nodes,
    const std::vector<NodeSubscription> &subscriptions, const QString &query, const QString &language);

// The three arrangements of the listener controls.
enum class ListenerArrangement { oneRow, twoColumns, stacked };
struct ListenerWidths {
    int localTitle = 0; // A
    int lanTitle = 0; // B
    int localAddress = 0; // L
    int dropdown = 0; // D
    int modes = 0; // M
};
struct ListenerLayoutChoice {
    ListenerArrangement arrangement = ListenerArrangement::stacked;
    bool modesInline = false;
    int localColumn = 0; // Wl
    bool operator==(const ListenerLayoutChoice &) const = default;
};
ListenerLayoutChoice chooseListenerLayout(int width, const ListenerWidths &widths);

} // namespace vesk::dashboard
