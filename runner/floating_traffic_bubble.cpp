/*
 * Shows the floating traffic window and turns mouse input on it into moves, a menu and two events.
 * BubbleWindow forwards its Qt events to FloatingTrafficBubble, which holds the model, position
 * and drag state, and reads the model back when it paints. Each new model goes through update() to
 * refresh(), which places, repaints and shows the window or hides it. Clicks and close requests
 * leave through sendEvent() to the callback given by setOwner(). Painting is static and depends
 * only on the painter and the model, so render() can draw the same picture into an image.
 */
#include "runner/floating_traffic_bubble.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>

#include <cmath>
#include <cstdio>
#include <exception>

namespace vesk::runner {

namespace {

// Painting uses a 124-unit canvas, scaled here to the 111 pixels of the window, so the coordinates
// in paint() are canvas units.
constexpr double kCanvasScale = native::kBubbleDip / native::kBubbleCanvas; // 0.8951613

QColor argb(std::uint32_t value)
{
    // fromRgba() keeps the alpha byte, which the QColor constructor taking a QRgb would ignore.
    return QColor::fromRgba(value);
}

QString toQString(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

native::BubbleRect toBubbleRect(const QRect &rect)
{
    // Right and bottom are exclusive: a 1920 wide area at x = 0 gives 1920, where QRect::right()
    // would give 1919.
    return { rect.x(), rect.y(), rect.x() + rect.width(), rect.y() + rect.height() };
}

// A font sized in canvas pixels; the family falls back to the app's font where "Segoe UI" is missing.
QFont bubbleFont(const QPaintDevice *device, double pixelSize, bool bold)
{
    QFont font;
    font.setFamilies({ QStringLiteral("Segoe UI"), QStringLiteral("Inter") });
    const int dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96;
    // Qt turns points back into pixels with the device's DPI, so this cancels out: 13 pixels at 96
    // DPI are 9.75 points. Points are used because setPixelSize() takes whole numbers and would
    // lose the half of 10.5.
    font.setPointSizeF(pixelSize * 72.0 / dpi);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

void drawText(QPainter &painter, const QString &text, double y, const QFont &font, const QColor &color)
{
    painter.setFont(font);
    painter.setPen(argb(native::kTextShadow));
    // The box runs from x = 15 to 109, so text is centred on 62, the middle of the canvas. The
    // shadow goes first, one unit lower, and the text covers it.
    painter.drawText(QRectF(15, y + 1, 94, 20), Qt::AlignHCenter | Qt::AlignVCenter, text);
    painter.setPen(color);
    painter.drawText(QRectF(15, y, 94, 20), Qt::AlignHCenter | Qt::AlignVCenter, text);
}

} // namespace

BubbleWindow::BubbleWindow(FloatingTrafficBubble &bubble)
    : QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
            | Qt::NoDropShadowWindowHint)
    , m_bubble(bubble)
{
    setObjectName(QStringLiteral("floating-traffic-bubble"));
    setWindowTitle(QStringLiteral("Vesk proxy traffic"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(native::kBubbleDip, native::kBubbleDip);
}

void BubbleWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Source mode overwrites the old pixels with transparent ones; under SourceOver a transparent
    // fill would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    FloatingTrafficBubble::paint(painter, m_bubble.model());
}

void BubbleWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // Global coordinates are used throughout the drag, as local ones would shift whenever the
        // window moves under the cursor.
        m_bubble.press(event->globalPosition().toPoint());
    }
    event->accept();
}

void BubbleWindow::mouseMoveEvent(QMouseEvent *event)
{
    m_bubble.drag(event->globalPosition().toPoint());
    event->accept();
}

void BubbleWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_bubble.release(event->globalPosition().toPoint());
    } else if (event->button() == Qt::RightButton && !m_bubble.menuOpen()) {
        m_bubble.openMenu(event->globalPosition().toPoint());
    }
    event->accept();
}

void BubbleWindow::closeEvent(QCloseEvent *event)
{
    // The window stays; the bubble is switched off and the app told.
    event->ignore();
    m_bubble.closeRequested();
}

void BubbleWindow::hideEvent(QHideEvent *event)
{
    // The window can be hidden between press and release, so the press is cancelled here rather
    // than left waiting for its release.
    m_bubble.cancelPress();
    QWidget::hideEvent(event);
}

FloatingTrafficBubble::FloatingTrafficBubble(QObject *parent)
    : QObject(parent)
{
    // Display and DPI changes repaint the bubble at its new size, or hide it.
    const auto watch = [this](QScreen *screen) {
        // Both connections use the bubble as context and end with it. Before the first window
        // exists refresh() returns at once, so early signals do no harm.
        connect(screen, &QScreen::availableGeometryChanged, this, &FloatingTrafficBubble::refresh);
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &FloatingTrafficBubble::refresh);
    };
    for (QScreen *screen : QGuiApplication::screens()) {
        watch(screen);
    }
    // The lambda holds its own copy of watch, because it runs long after the constructor has
    // returned.
    connect(qApp, &QGuiApplication::screenAdded, this, [this, watch](QScreen *screen) {
        watch(screen);
        refresh();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, &FloatingTrafficBubble::refresh);
}

FloatingTrafficBubble::~FloatingTrafficBubble()
{
    close();
}

void FloatingTrafficBubble::setOwner(QWidget *owner, EventCallback callback)
{
    m_owner = owner;
    m_callback = std::move(callback);
}

bool FloatingTrafficBubble::update(const native::FloatingBubbleModel &model)
{
    m_model = model;
    // The window is made only when first wanted; a later model that is not enabled hides it but
    // keeps it for reuse.
    if (m_model.enabled && !m_window) {
        m_window = new BubbleWindow(*this);
    }
    refresh();
    return true;
}

void FloatingTrafficBubble::refresh()
{
    // While the menu is open the window below it stays as it is. The new model is already stored,
    // so the next refresh after the menu closes shows it.
    if (!m_window || m_menuOpen) {
        return;
    }
    if (!m_model.enabled || !m_owner) {
        m_window->hide();
        return;
    }
    // The window is placed before it is shown, so it does not appear elsewhere first.
    place();
    m_window->update();
    m_window->show();
    m_window->raise();
}

void FloatingTrafficBubble::close()
{
    // Can be called repeatedly, as the destructor does after an earlier close. Closing the menu
    // first lets its aboutToHide reset m_menuOpen; otherwise refresh() would ignore a window
    // created later. Deleting the window clears its QPointer, which lets update() make a new one.
    m_model.enabled = false;
    cancelPress();
    if (m_menu) {
        m_menu->close();
    }
    delete m_window.data();
    m_callback = nullptr;
}

QRect FloatingTrafficBubble::workAreaFor(const QRect &area) const
{
    // The screen under the centre of the area decides, so a dragged bubble changes screens once
    // its middle crosses over. With no screen at all the result is an invalid rectangle, which
    // callers must check.
    QScreen *screen = QGuiApplication::screenAt(area.center());
    if (!screen && m_owner) {
        screen = m_owner->screen();
    }
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen ? screen->availableGeometry() : QRect();
}

void FloatingTrafficBubble::place()
{
    const int size = native::kBubbleDip; // Qt positions in device-independent pixels: 96 DPI
    // The starting place is chosen once. Without a screen m_positioned stays false, and the next
    // refresh tries again.
    if (!m_positioned) {
        QScreen *screen = m_owner ? m_owner->screen() : QGuiApplication::primaryScreen();
        if (!screen) {
            return;
        }
        const native::BubblePoint first = native::initialBubblePosition(toBubbleRect(screen->availableGeometry()), 96);
        m_position = QPoint(first.x, first.y);
        m_positioned = true;
    }
    // Clamping is repeated at each refresh because the work area may have shrunk or its screen
    // gone. The clamped position replaces the old one, so the bubble does not return by itself
    // when the space does.
    const QRect workArea = workAreaFor(QRect(m_position, QSize(size, size)));
    if (workArea.isValid()) {
        const native::BubblePoint clamped
            = native::clampBubblePosition({ m_position.x(), m_position.y() }, size, toBubbleRect(workArea));
        m_position = QPoint(clamped.x, clamped.y);
    }
    m_window->move(m_position);
}

void FloatingTrafficBubble::press(QPoint cursor)
{
    // The tracker gets the window's position along with the cursor's, since its move() answers
    // with window positions.
    m_drag.press({ cursor.x(), cursor.y() }, { m_position.x(), m_position.y() });
}

void FloatingTrafficBubble::drag(QPoint cursor)
{
    if (!m_window) {
        return;
    }
    const int distance = QApplication::startDragDistance();
    // The distance applies to both axes; without a result from the tracker the window stays put.
    const auto moved = m_drag.move({ cursor.x(), cursor.y() }, distance, distance);
    if (!moved) {
        return;
    }
    // Dragging only moves the window; it is not repainted.
    const int size = m_window->width();
    QPoint target(moved->x, moved->y);
    const QRect workArea = workAreaFor(QRect(target, QSize(size, size)));
    if (workArea.isValid()) {
        const native::BubblePoint clamped
            = native::clampBubblePosition({ target.x(), target.y() }, size, toBubbleRect(workArea));
        target = QPoint(clamped.x, clamped.y);
    }
    m_position = target;
    m_window->move(m_position);
}

void FloatingTrafficBubble::release(QPoint cursor)
{
    // The last cursor position is applied first, so that the tracker takes it into account before
    // it tells a click from a drag.
    drag(cursor);
    if (m_drag.release() == native::BubbleDragTracker::Release::Click) {
        sendEvent("showMain");
    }
}

void FloatingTrafficBubble::cancelPress()
{
    m_drag.cancel();
}

void FloatingTrafficBubble::openMenu(QPoint cursor)
{
    // N.B. popup(), not exec(): the event loop keeps running while the menu is open.
    auto *menu = new QMenu(m_window);
    menu->setObjectName(QStringLiteral("floating-traffic-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *closeAction = menu->addAction(toQString(m_model.closeLabel));
    connect(menu, &QMenu::aboutToHide, this, [this] { m_menuOpen = false; });
    connect(closeAction, &QAction::triggered, this, [this] { closeRequested(); });
    m_menu = menu;
    m_menuOpen = true;
    menu->popup(cursor);
}

void FloatingTrafficBubble::closeRequested()
{
    // Cleared locally, without waiting for the app, so that a display change does not show the
    // bubble again. The window is hidden directly because refresh() does nothing while the menu is
    // open.
    m_model.enabled = false;
    if (m_window) {
        m_window->hide();
    }
    sendEvent("close");
}

void FloatingTrafficBubble::sendEvent(const char *name)
{
    if (!m_callback) {
        return;
    }
    // Runs inside Qt event handlers, through which an exception must not pass, so a failed send is
    // only printed.
    try {
        m_callback(name);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vesk: the floating window's \"%s\" could not be sent: %s\n", name, error.what());
    }
}

void FloatingTrafficBubble::paint(QPainter &painter, const native::FloatingBubbleModel &model)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(kCanvasScale, kCanvasScale);
    painter.setPen(Qt::NoPen);

    // Soft shadow, darker toward the middle and two units below the body.
    for (int n = 4; n >= 1; --n) {
        // Four faint ellipses, 116 down to 110 units wide, overlap and add up toward the middle.
        // The largest ends at y = 122, still inside the canvas.
        painter.setBrush(QColor(2, 6, 16, 16));
        painter.drawEllipse(QRectF(8 - n, 10 - n, 108 + 2 * n, 108 + 2 * n));
    }

    const QRectF body(8, 8, 108, 108);
    QPainterPath bodyPath;
    bodyPath.addEllipse(body);
    // This inner save lets the clip be dropped later while the scale and render hints stay.
    painter.save();
    painter.setClipPath(bodyPath);

    QLinearGradient base(QPointF(25, 10), QPointF(97, 112));
    base.setColorAt(0, QColor(38, 48, 66, 235));
    base.setColorAt(1, QColor(12, 17, 28, 235));
    painter.fillRect(body, base);

    if (native::showsTrafficSplit(model)) {
        const double boundary = native::splitBoundaryY(model.fillBoundary);
        // Both gradients span the whole body, not their own part, so a moving boundary uncovers
        // colours without shifting them. A boundary of 62 gives two bands of 54 units.
        QLinearGradient upload(QPointF(20, 8), QPointF(99, 116));
        upload.setColorAt(0, argb(native::kUploadGradientStart));
        upload.setColorAt(1, argb(native::kUploadGradientEnd));
        QLinearGradient download(QPointF(20, 8), QPointF(99, 116));
        download.setColorAt(0, argb(native::kDownloadGradientStart));
        download.setColorAt(1, argb(native::kDownloadGradientEnd));
        // The split replaces the base fill rather than tinting it.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRectF(8, 8, 108, boundary - 8), upload);
        painter.fillRect(QRectF(8, boundary, 108, 116 - boundary), download);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    QRadialGradient inner(QPointF(43, 34), 95, QPointF(43, 34));
    inner.setColorAt(0, QColor(0, 0, 0, 0));
    // Clear up to 45% of the radius, about 43 units from the upper left centre, then darker toward
    // the lower right edge.
    inner.setColorAt(0.45, QColor(0, 0, 0, 0));
    inner.setColorAt(1, QColor(2, 6, 16, 110));
    painter.fillRect(body, inner);

    QLinearGradient gloss(QPointF(42, 10), QPointF(62, 55));
    gloss.setColorAt(0, QColor(255, 255, 255, 100));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    painter.setBrush(gloss);
    painter.drawEllipse(QRectF(21, 13, 74, 43));
    painter.restore(); // clip off

    QPen ring(argb(model.connected ? native::kRingConnected : native::kRingIdle));
    ring.setWidthF(0.9);
    painter.setPen(ring);
    // The restore brought back the shadow's brush, which would otherwise tint the whole face. The
    // ring's outer edge lies at 8.05, just inside the body.
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(8.5, 8.5, 107, 107));

    const QColor text = argb(model.connected ? native::kTextConnected : native::kTextIdle);
    const QPaintDevice *device = painter.device();
    drawText(painter, QStringLiteral("Vesk"), 31, bubbleFont(device, 13, true), text);
    drawText(painter, toQString(model.upload), 53, bubbleFont(device, 10.5, false), text);
    drawText(painter, toQString(model.download), 72, bubbleFont(device, 10.5, false), text);
    painter.restore();
}

QImage FloatingTrafficBubble::render(const native::FloatingBubbleModel &model, qreal devicePixelRatio)
{
    // Rounded up so that fractional scales cut nothing off: 111 at 1.25 is 138.75, giving 139
    // pixels.
    const int side = static_cast<int>(std::ceil(native::kBubbleDip * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage has undefined contents, and the corners are never painted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, model);
    painter.end();
    return image;
}

} // namespace vesk::runner
