/*
 * Paints one frame of the route in a single pass. Exits are grouped into regions, the located
 * points become an ordered list of markers, and that order gives each segment its stage. Segments
 * are painted before the markers, so dots and labels lie over the lines. Reveal times the number
 * of stages decides both how far a segment has grown and whether a marker is due. Label rectangles
 * collect in a Frame that lives for one paint call, so a label drawn earlier has first choice of
 * place and the drawing order affects the layout.
 */
#include "client/features/dashboard/map/route_painter.h"

#include "client/ui/theme/app_theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

const QColor kRouteBlue = QColor::fromRgba(0xFF60A5FA);
const QColor kSourceGreen = QColor::fromRgba(0xFF22C55E);
const QColor kFrontAmber = QColor::fromRgba(0xFFF59E0B);
const QColor kNodeBlue = QColor::fromRgba(0xFF60A5FA);
const QColor kLabelBackground = QColor::fromRgba(0xFF0A1020);

QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(float(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
    return color;
}

double distance(QPointF a, QPointF b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

QPointF lerp(QPointF a, QPointF b, double t)
{
    return a + (b - a) * t;
}

// A stop on the route. Its place in the markers list is also the index of the segment leaving it,
// so the list must stay in travel order.
struct MarkerSpec {
    QColor color;
    QStringList ips;
    QString label;
    OutletGeoPoint point;
};

// Gives a heading plus one line per address, which is why callers pass the address count plus one
// as the line limit. A heading that wraps uses up one of those lines.
QString markerText(const QString &label, const QString &name, const QStringList &ips)
{
    QString text = label + QStringLiteral(" · ") + name;
    if (ips.size() >= 2) {
        text += QStringLiteral(" (%1 IP)").arg(ips.size());
    }
    for (const QString &ip : ips) {
        text += QLatin1Char('\n') + ip;
    }
    return text;
}

void appendOnce(QStringList &list, const QString &text)
{
    if (!list.contains(text)) {
        list.append(text);
    }
}

// The label's lines laid out at `width`: paragraphs wrapped at word boundaries, at most `maxLines` lines,
// the last one ending with an ellipsis when anything was cut.
QStringList layoutLines(const QString &text, const QFont &font, double width, int maxLines)
{
    const QFontMetricsF metrics(font);
    QStringList lines;
    bool cut = false;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // A further line exists at this point, so text is left over; text of exactly maxLines
            // lines never gets here and stays uncut.
            if (lines.size() == maxLines) {
                cut = true;
                break;
            }
            lines.append(paragraph.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        if (cut) {
            break;
        }
    }
    if (cut && !lines.isEmpty()) {
        // The ellipsis is added before eliding because the last kept line may fit the width by
        // itself, and elidedText would then show no sign of the cut.
        lines.last() = metrics.elidedText(lines.last() + QStringLiteral("…"), Qt::ElideRight, width);
        if (!lines.last().endsWith(QStringLiteral("…"))) {
            lines.last() += QStringLiteral("…");
        }
    }
    return lines;
}

} // namespace

struct RoutePainter::Frame {
    QPainter &painter;
    QSizeF size;
    std::vector<QRectF> placed;
    double reveal;
    double flow;
    Qt::LayoutDirection direction;
};

bool outletNodeIsRelay(const std::optional<OutletGeoPoint> &node, const std::vector<OutletGeoPoint> &egresses)
{
    if (!node) {
        return false;
    }
    // Addresses are compared, not places: one exit with a different address is enough, even in the
    // node's own city.
    return std::any_of(egresses.begin(), egresses.end(), [&node](const OutletGeoPoint &e) { return e.ip != node->ip; });
}

double outletRouteSegmentExtent(int index, int stages, double reveal)
{
    if (stages < 1) {
        return 0;
    }
    // With 3 stages and reveal 0.5 the product is 1.5: segment 0 is whole, segment 1 half drawn
    // and segment 2 not begun.
    return std::clamp(reveal * stages - index, 0.0, 1.0);
}

RoutePainter::RoutePainter(RouteScene scene)
    : m_scene(std::move(scene))
{ }

QPointF RoutePainter::position(const OutletGeoPoint &point, const QSizeF &size)
{
    // In a 720 by 360 box, longitude 0 and latitude 10 land at (360, 180). Latitudes beyond the
    // range stick to the top or bottom edge; longitude is not clamped.
    const double x = (point.longitude + 180.0) / 360.0 * size.width();
    const double y = std::clamp(85.0 - point.latitude, 0.0, 150.0) / 150.0 * size.height();
    return { x, y };
}

std::vector<QRectF> RoutePainter::paint(QPainter &painter, const QSizeF &size) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool rtl = m_scene.direction == Qt::RightToLeft;
    if (rtl) {
        painter.setLayoutDirection(Qt::RightToLeft); // the labels' words in right-to-left order
    }
    Frame frame { painter, size, {}, m_scene.reveal, m_scene.flow, m_scene.direction };

    // Under load balancing the node is not a stop on the route, so it is neither a relay nor
    // matched with a region.
    const bool relay = !m_scene.loadBalance && outletNodeIsRelay(m_scene.node, m_scene.egresses);
    const std::vector<OutletMapRegion> regions = egressRegions();
    std::optional<std::size_t> nodeRegion;
    if (m_scene.node && !m_scene.loadBalance) {
        // The first region at the node's location is folded into the node's marker and left out of
        // the other exits, which avoids two markers on one spot.
        for (std::size_t i = 0; i < regions.size(); ++i) {
            if (regions[i].containsLocation(*m_scene.node)) {
                nodeRegion = i;
                break;
            }
        }
    }

    std::vector<MarkerSpec> markers;
    if (m_scene.source) {
        markers.push_back({ kSourceGreen, { m_scene.source->ip }, m_scene.sourceLabel, *m_scene.source });
    }
    if (m_scene.front) {
        markers.push_back({ kFrontAmber, { m_scene.front->ip }, m_scene.frontLabel, *m_scene.front });
    }
    if (m_scene.node && !m_scene.loadBalance) {
        const OutletGeoPoint &node = *m_scene.node;
        QColor color = kNodeBlue;
        // An address in the node's region counts as being at the node, since that region has no
        // marker of its own. A relay turns amber when the latest exit is elsewhere or unknown.
        const bool latestAtNode = m_scene.latestIp
            && (*m_scene.latestIp == node.ip || (nodeRegion && regions[*nodeRegion].containsIp(*m_scene.latestIp)));
        if (relay && !latestAtNode) {
            color = kFrontAmber;
        }
        QString label;
        if (!relay) {
            // Without a relay every known exit has the node's own address, so the node itself is
            // labelled as the exit.
            label = m_scene.egresses.empty() ? m_scene.nodeLabel : m_scene.exitLabel;
        } else {
            label = nodeRegion ? m_scene.relayLabel + QStringLiteral(" / ") + m_scene.exitLabel : m_scene.relayLabel;
        }
        // The node's address leads the list; appendOnce keeps it from showing twice when the
        // region contains it too.
        QStringList ips { node.ip };
        if (nodeRegion) {
            for (const QString &ip : regions[*nodeRegion].ips()) {
                appendOnce(ips, ip);
            }
        }
        markers.push_back({ color, ips, label, node });
    }

    // Points into regions, which must therefore stay unchanged until painting ends.
    std::vector<const OutletMapRegion *> otherRegions;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (!nodeRegion || *nodeRegion != i) {
            otherRegions.push_back(&regions[i]);
        }
    }

    const int markerCount = int(markers.size());
    // The remaining exit regions share one last stage, however many there are: source, front, node
    // and two such regions make 2 + 1 = 3 stages.
    const int stages = std::max(0, markerCount - 1) + (otherRegions.empty() ? 0 : 1);
    const double b = stages * m_scene.reveal;

    for (int j = 0; j + 1 < markerCount; ++j) {
        drawSegment(frame, position(markers[j].point, size), position(markers[j + 1].point, size), j, stages,
            std::clamp(b - j, 0.0, 1.0));
    }
    if (markerCount > 0 && !otherRegions.empty()) {
        const QPointF from = position(markers.back().point, size);
        const int index = markerCount - 1;
        // With the same index for each region, these lines grow out of the last marker together.
        // Only the one leading to the latest exit is drawn at full strength.
        for (const OutletMapRegion *region : otherRegions) {
            const bool muted = !(m_scene.latestIp && region->containsIp(*m_scene.latestIp));
            drawSegment(frame, from, position(region->points().front(), size), index, stages,
                outletRouteSegmentExtent(index, stages, m_scene.reveal), muted);
        }
    }

    for (int j = 0; j < markerCount; ++j) {
        // A marker waits until the segment leading to it is complete: at b = 1.5, markers 0 and 1
        // show and marker 2 does not.
        if (j == 0 || b >= j) {
            const MarkerSpec &spec = markers[j];
            marker(frame, position(spec.point, size), spec.color, markerText(spec.label, spec.point.name(), spec.ips),
                false, int(spec.ips.size()) + 1);
        }
    }
    // With no marker ahead of them there are no lines to wait for, so the exits show at once.
    if (markerCount == 0 || b >= markerCount) {
        for (std::size_t j = 0; j < otherRegions.size(); ++j) {
            const OutletMapRegion &region = *otherRegions[j];
            const bool latest = m_scene.latestIp && region.containsIp(*m_scene.latestIp);
            const QStringList ips = region.ips();
            // Every second label prefers the other side, which spreads the labels of neighbouring
            // exits.
            marker(frame, position(region.points().front(), size), latest ? kNodeBlue : withOpacity(kNodeBlue, 0.65),
                markerText(m_scene.exitLabel, region.points().front().name(), ips), j % 2 == 1,
                int(ips.size()) + 1);
        }
    }
    // No segment leads to this marker, so it ignores the reveal. Being last, its label yields to
    // those already placed.
    if (m_scene.loadBalance && m_scene.node) {
        marker(frame, position(*m_scene.node, size), kFrontAmber,
            m_scene.recentNodeLabel + QStringLiteral(" · ") + m_scene.node->name() + QLatin1Char('\n')
                + m_scene.node->ip);
    }
    painter.restore();
    // A member of a local is not moved implicitly on return; without std::move the vector would be
    // copied.
    return std::move(frame.placed);
}

void RoutePainter::drawSegment(
    Frame &frame, QPointF from, QPointF to, int index, int stages, double progress, bool muted) const
{
    const double length = distance(from, to);
    // Points less than 12 apart get no line, which also spares paintArrow a curve without a
    // direction.
    if (progress <= 0 || length < 12) {
        return;
    }
    QPointF control = (from + to) / 2;
    // y grows downwards, so this bends the line up, by 16 % of its length at most 40: a length of
    // 100 gives 16, one of 300 gives 40 instead of 48.
    control.ry() -= std::min(0.16 * length, 40.0);

    const double p = std::min(progress, 1.0);
    // Splits the curve at p by de Casteljau's method, so the drawn part lies on the full curve and
    // does not change shape while growing. At p = 1 it is the whole curve.
    const QPointF c1 = lerp(from, control, p);
    const QPointF end = lerp(c1, lerp(control, to, p), p);
    QPainterPath path(from);
    path.quadTo(c1, end);

    QPainter &painter = frame.painter;
    QPen pen(withOpacity(kRouteBlue, muted ? 0.32 : 0.65), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);

    if (progress >= 1) {
        paintArrow(painter, from, control, to, 0.58, muted ? 0.32 : 0.52);
        // The flow passes through the stages in turn: flow 0.5 over 3 stages gives 0.5 for index
        // 1, the middle of the second segment, while indexes 0 and 2 get 1.5 and −0.5 and show no
        // moving arrow.
        const double g = frame.flow * stages - index;
        if (frame.reveal >= 1 && g >= 0 && g <= 1) {
            paintArrow(painter, from, control, to, std::clamp(g, 0.02, 0.98), muted ? 0.5 : 1.0);
        }
    } else {
        paintArrow(painter, from, control, to, progress, muted ? 0.55 : 1.0);
    }
}

void RoutePainter::paintArrow(QPainter &painter, QPointF start, QPointF control, QPointF end, double t, double opacity)
{
    const double u = 1 - t;
    // Point and derivative of the quadratic curve at t; the derivative gives the angle that turns
    // the arrow head, drawn pointing along +x, into the direction of travel.
    const QPointF at = start * (u * u) + control * (2 * u * t) + end * (t * t);
    const QPointF direction = (control - start) * (2 * u) + (end - control) * (2 * t);
    painter.save();
    painter.translate(at);
    painter.rotate(std::atan2(direction.y(), direction.x()) * 180.0 / M_PI);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(kRouteBlue, 0.18 * opacity));
    painter.drawEllipse(QPointF(0, 0), 9, 9);
    static const QPolygonF head({ QPointF(7, 0), QPointF(-5, -4), QPointF(-2, 0), QPointF(-5, 4) });
    painter.setBrush(withOpacity(kRouteBlue, opacity));
    painter.drawPolygon(head);
    painter.restore();
}

void RoutePainter::marker(
    Frame &frame, QPointF at, const QColor &color, const QString &text, bool labelLeft, int maxLines)
{
    QPainter &painter = frame.painter;
    const double width = frame.size.width();
    const double height = frame.size.height();
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(color, 0.22));
    painter.drawEllipse(at, 8, 8);
    painter.setBrush(color);
    painter.drawEllipse(at, 4, 4);
    painter.setBrush(Qt::white);
    painter.drawEllipse(at, 2, 2);

    const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold);
    // A box 140 high allows 140 / 14 − 1 = 9 lines; a very low one still allows two, a heading and
    // an address.
    const int lineLimit = std::min(maxLines, std::max(2, int(std::floor(height / 14)) - 1));
    const double layoutWidth = std::min(maxLines > 2 ? 224.0 : 148.0, std::max(20.0, width - 16));
    const QStringList lines = layoutLines(text, font, layoutWidth, lineLimit);
    const QFontMetricsF metrics(font);
    double w = 0;
    for (const QString &line : lines) {
        w = std::max(w, metrics.horizontalAdvance(line));
    }
    // An ellipsis forced onto a cut line can push it past the layout width, so the measured width
    // is capped.
    w = std::min(w, layoutWidth);
    const double h = metrics.lineSpacing() * double(lines.size());

    const bool rtl = frame.direction == Qt::RightToLeft;
    // A label prefers the side its reader reads on to: the right of its marker, or the left right to left.
    labelLeft = labelLeft != rtl;
    // Shifts the label back inside the box with room for its background. The inner max keeps the
    // upper bound from falling below 4, which std::clamp requires when the label is larger than
    // the box.
    const auto candidate = [&](bool left, double top) {
        const double x = left ? at.x() - w - 10 : at.x() + 10;
        return QRectF(std::clamp(x, 4.0, std::max(4.0, width - w - 8)), std::clamp(top, 4.0, std::max(4.0, height - h - 8)),
            w, h);
    };
    const double y0 = at.y();
    const QRectF candidates[] = {
        candidate(labelLeft, y0 - 25),
        candidate(labelLeft, y0 + 12),
        candidate(!labelLeft, y0 - 25),
        candidate(!labelLeft, y0 + 12),
        candidate(labelLeft, y0 - h - 12),
        candidate(!labelLeft, y0 - h - 12),
    };
    // Stays in force when all six places collide, so a label is drawn even if it must overlap.
    // Text rectangles count as free only with a margin of 6 around the placed ones.
    QRectF taken = candidates[0];
    for (const QRectF &rect : candidates) {
        const bool overlaps = std::any_of(frame.placed.begin(), frame.placed.end(),
            [&rect](const QRectF &placed) { return placed.adjusted(-6, -6, 6, 6).intersects(rect); });
        if (!overlaps) {
            taken = rect;
            break;
        }
    }
    frame.placed.push_back(taken);

    painter.setBrush(withOpacity(kLabelBackground, 0.88));
    painter.drawRoundedRect(QRectF(taken.left() - 4, taken.top() - 2, w + 8, h + 4), 4, 4);
    painter.setFont(font);
    painter.setPen(color);
    // drawText takes the baseline, not the top, hence the ascent.
    double y = taken.top() + metrics.ascent();
    for (const QString &line : lines) {
        const double x = rtl ? taken.right() - std::min(metrics.horizontalAdvance(line), w) : taken.left();
        painter.drawText(QPointF(x, y), line);
        y += metrics.lineSpacing();
    }
}

} // namespace vesk
