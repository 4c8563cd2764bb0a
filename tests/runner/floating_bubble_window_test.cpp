/*
 * Tests the floating traffic bubble as a real widget and as a rendered image. The first group
 * feeds it models through update(), sends mouse events with chosen global positions, and compares
 * its position, its window and the events it reports to its owner. The second group draws models
 * straight to images without a window and checks single pixels for red, blue or transparency. The
 * tests tell apart hiding, which keeps the window object, from close(), which destroys it and
 * drops the callback but remembers the position.
 */
#include "runner/floating_traffic_bubble.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vesk::runner {
namespace {

class FloatingBubbleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The owner has to be set before the first update, because the bubble does not show
        // without one.
        m_bubble.setOwner(m_owner.get(), [this](const std::string &event) { m_events.push_back(event); });
    }

    static native::FloatingBubbleModel enabled()
    {
        native::FloatingBubbleModel model;
        model.enabled = true;
        return model;
    }

    QRect workArea() const { return m_owner->screen()->availableGeometry(); }

    // Mouse input with global positions of the test's choosing.
    void mouse(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPoint global)
    {
        QWidget *window = m_bubble.window();
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_NE(window, nullptr);
        // The local position is the same for each event, so a drag can follow only the global one.
        // Delivery is synchronous, and the result can be checked on the next line.
        QMouseEvent event(type, QPointF(55, 55), QPointF(global), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(window, &event);
    }
    void press(QPoint global) { mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, global); }
    // In a move event no button changes state, so the button is NoButton and the held one appears
    // only in the set of buttons.
    void moveTo(QPoint global) { mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, global); }
    // The released button is named as the cause but is already gone from the set of held buttons.
    void release(QPoint global) { mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, global); }

    // Declared before the bubble and so destroyed after it, unless a test resets it early to see
    // how the bubble copes without an owner.
    std::unique_ptr<QWidget> m_owner = std::make_unique<QWidget>();
    FloatingTrafficBubble m_bubble;
    std::vector<std::string> m_events;
};

TEST_F(FloatingBubbleTest, FirstUpdateShowsAFocuslessOnTopToolWindowAtTheRightEdge)
{
    EXPECT_EQ(m_bubble.window(), nullptr);
    m_bubble.update(native::FloatingBubbleModel {}); // not enabled: no window yet
    EXPECT_EQ(m_bubble.window(), nullptr);

    ASSERT_TRUE(m_bubble.update(enabled()));
    QWidget *window = m_bubble.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(111, 111));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    // This attribute keeps showing the window from activating it, while the flag above refuses
    // focus later on.
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Vesk proxy traffic"));

    const QRect area = workArea();
    // The margin to the right edge is 12 and the height is centred. A work area of 1920 by 1040 at
    // the origin gives 1920 - 12 - 111 = 1797 and (1040 - 111) / 2 = 464.
    const QPoint expected(area.x() + area.width() - 12 - 111, area.y() + (area.height() - 111) / 2);
    EXPECT_EQ(m_bubble.position(), expected);
    EXPECT_EQ(window->pos(), expected);
}

TEST_F(FloatingBubbleTest, AClickSendsShowMainOnceAndADragSendsNothing)
{
    m_bubble.update(enabled());
    const QPoint start = m_bubble.position();
    // The drag threshold is asked from Qt because it can differ between systems.
    const int slop = QApplication::startDragDistance();

    press({ 200, 200 });
    // Stops one pixel short of the threshold, the longest move that still counts as a click. With
    // a threshold of 10 the pointer goes from 200 to 209.
    moveTo({ 200 + slop - 1, 200 });
    release({ 200 + slop - 1, 200 });
    EXPECT_EQ(m_events, std::vector<std::string> { "showMain" });
    EXPECT_EQ(m_bubble.position(), start);

    press({ 200, 200 });
    moveTo({ 170, 220 });
    release({ 170, 220 });
    EXPECT_EQ(m_events.size(), 1u);
    // The bubble moves by the pointer's offset, 170 - 200 = -30 and 220 - 200 = 20, and does not
    // jump to the pointer itself.
    EXPECT_EQ(m_bubble.position(), start + QPoint(-30, 20));
    EXPECT_EQ(m_bubble.window()->pos(), m_bubble.position());
}

TEST_F(FloatingBubbleTest, DraggingPastAnEdgeKeepsTheBubbleInsideTheWorkArea)
{
    m_bubble.update(enabled());
    const QRect area = workArea();
    press({ 100, 100 });
    moveTo({ 100 + 5000, 100 + 5000 });
    release({ 100 + 5000, 100 + 5000 });
    // Uses x plus width because QRect::right() is one less than that for historical reasons in Qt.
    EXPECT_EQ(m_bubble.position(), QPoint(area.x() + area.width() - 111, area.y() + area.height() - 111));
    // The new drag begins at the clamped corner. The overshoot of the first drag must not be
    // remembered.
    press({ 100, 100 });
    moveTo({ -9000, -9000 });
    release({ -9000, -9000 });
    EXPECT_EQ(m_bubble.position(), area.topLeft());
    EXPECT_TRUE(m_events.empty());
}

TEST_F(FloatingBubbleTest, TheMenuOffersTheCloseLabelAndClosingTellsTheApp)
{
    // The empty label is tested too: the menu still needs its one entry, or the bubble could not
    // be closed from it.
    for (const std::u16string &label : { std::u16string(u"Close floating window"), std::u16string() }) {
        native::FloatingBubbleModel model = enabled();
        model.closeLabel = label;
        m_bubble.update(model);
        // A right button release alone opens the menu. The call must return while the menu is
        // open, since the next lines look into it.
        mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, { 10, 10 });
        QMenu *menu = m_bubble.menu();
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(m_bubble.menuOpen());
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions().first()->text(), QString::fromStdU16String(label));
        menu->actions().first()->trigger();
        menu->close();
        EXPECT_FALSE(m_bubble.menuOpen());
        // The bubble switches its own model off without waiting for the app to send an update.
        EXPECT_FALSE(m_bubble.model().enabled);
        EXPECT_FALSE(m_bubble.window()->isVisible());
    }
    // One event per round, so triggering the entry and hiding the window afterwards do not report
    // the closing twice.
    EXPECT_EQ(m_events, (std::vector<std::string> { "close", "close" }));
}

TEST_F(FloatingBubbleTest, ACloseRequestHidesAndTellsTheApp)
{
    m_bubble.update(enabled());
    m_bubble.window()->close();
    EXPECT_EQ(m_events, std::vector<std::string> { "close" });
    EXPECT_FALSE(m_bubble.model().enabled);
    // A close request on the widget only hides it. The object stays for the next update.
    ASSERT_NE(m_bubble.window(), nullptr);
    EXPECT_FALSE(m_bubble.window()->isVisible());
    // The next update with enabled true shows it again where it was.
    const QPoint where = m_bubble.position();
    m_bubble.update(enabled());
    EXPECT_TRUE(m_bubble.window()->isVisible());
    EXPECT_EQ(m_bubble.window()->pos(), where);
}

TEST_F(FloatingBubbleTest, CloseKeepsThePositionButDropsTheCallback)
{
    m_bubble.update(enabled());
    press({ 300, 300 });
    moveTo({ 260, 280 });
    release({ 260, 280 });
    const QPoint dragged = m_bubble.position();

    // Unlike a close request from the widget, this destroys the window and forgets the callback.
    m_bubble.close();
    EXPECT_EQ(m_bubble.window(), nullptr);
    EXPECT_FALSE(m_bubble.model().enabled);

    m_bubble.update(enabled());
    ASSERT_NE(m_bubble.window(), nullptr);
    EXPECT_EQ(m_bubble.window()->pos(), dragged);
    // Press and release without a move would normally send "showMain", so the empty list proves
    // that the callback is gone.
    press({ 0, 0 });
    release({ 0, 0 });
    EXPECT_TRUE(m_events.empty());
}

TEST_F(FloatingBubbleTest, HiddenWhenDisabledOrWithoutOwner)
{
    m_bubble.update(enabled());
    native::FloatingBubbleModel off = enabled();
    off.enabled = false;
    m_bubble.update(off);
    EXPECT_FALSE(m_bubble.window()->isVisible());
    m_bubble.update(enabled());
    EXPECT_TRUE(m_bubble.window()->isVisible());
    m_owner.reset();
    // Refresh works from the stored model, which is still enabled, so only the lost owner can be
    // the reason for hiding.
    m_bubble.refresh();
    EXPECT_FALSE(m_bubble.window()->isVisible());
}

// Rendering: every state at 100% and 200%, written to the build folder for a look, and checked by pixel.
class BubbleRendering : public ::testing::Test {
protected:
    static native::FloatingBubbleModel connected(double fill)
    {
        native::FloatingBubbleModel model;
        model.enabled = true;
        model.connected = true;
        model.hasTraffic = true;
        model.upload = u"\u2191 1.24 MB/s";
        model.download = u"\u2193 356 KB/s";
        model.fillBoundary = fill;
        return model;
    }

    static void save(const QImage &image, const QString &name)
    {
        const QString folder = QStringLiteral(VESK_RUNNER_SCREENSHOTS);
        // Creating the path also succeeds when the folder exists, so repeated runs overwrite their
        // images.
        ASSERT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    // The pixel at canvas point (x, y) of a rendering at `scale`.
    static QColor at(const QImage &image, double x, double y)
    {
        // The drawing uses a canvas of 124 units for 111 pixels. At scale 2 a unit is 222 / 124 =
        // 1.79 pixels, so canvas point (20, 50) is read at pixel (35, 89).
        const double scale = image.devicePixelRatio() * 111.0 / 124.0;
        return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
    }
};

// Canvas points inside the body, away from the texts and the gloss.
constexpr double kUpperX = 20, kUpperY = 50;
// With a half fill the boundary lies at canvas y 62, between the upper point at 50 and this one at
// 75.
constexpr double kLowerX = 20, kLowerY = 75;

bool reddish(const QColor &color)
{
    // The margin of 40 keeps grey and slightly tinted pixels out. A pixel may be neither reddish
    // nor bluish, which is what the idle state must show.
    return color.red() > color.blue() + 40;
}

bool bluish(const QColor &color)
{
    return color.blue() > color.red() + 40;
}

TEST_F(BubbleRendering, EveryStateAtBothScales)
{
    native::FloatingBubbleModel idle;
    idle.enabled = true;
    for (const qreal scale : { 1.0, 2.0 }) {
        SCOPED_TRACE(scale);
        const QString suffix = scale == 1.0 ? QStringLiteral("-100") : QStringLiteral("-200");

        const QImage idleImage = FloatingTrafficBubble::render(idle, scale);
        save(idleImage, QStringLiteral("bubble-idle") + suffix);
        // The width counts device pixels, so 111 becomes 222 at scale 2.
        EXPECT_EQ(idleImage.width(), static_cast<int>(111 * scale));
        EXPECT_EQ(idleImage.pixelColor(0, 0).alpha(), 0); // round: transparent corners
        EXPECT_GT(at(idleImage, 62, 100).alpha(), 200); // opaque body
        EXPECT_FALSE(reddish(at(idleImage, kUpperX, kUpperY)));
        EXPECT_FALSE(bluish(at(idleImage, kLowerX, kLowerY)));

        const QImage half = FloatingTrafficBubble::render(connected(0.5), scale);
        save(half, QStringLiteral("bubble-connected") + suffix);
        EXPECT_TRUE(reddish(at(half, kUpperX, kUpperY))) << at(half, kUpperX, kUpperY).name().toStdString();
        EXPECT_TRUE(bluish(at(half, kLowerX, kLowerY))) << at(half, kLowerX, kLowerY).name().toStdString();

        const QImage allUpload = FloatingTrafficBubble::render(connected(1.0), scale);
        save(allUpload, QStringLiteral("bubble-connected-upload") + suffix);
        // The upload colour fills from the top down, so with a full share it reaches even the
        // lower point.
        EXPECT_TRUE(reddish(at(allUpload, kLowerX, kLowerY)));
        const QImage allDownload = FloatingTrafficBubble::render(connected(0.0), scale);
        save(allDownload, QStringLiteral("bubble-connected-download") + suffix);
        EXPECT_TRUE(bluish(at(allDownload, kUpperX, kUpperY)));
    }
}

TEST_F(BubbleRendering, TheSplitNeedsConnectionAndTrafficAndOddBoundariesAreTamed)
{
    native::FloatingBubbleModel noConnection = connected(0.5);
    noConnection.connected = false;
    EXPECT_FALSE(reddish(at(FloatingTrafficBubble::render(noConnection, 1.0), kUpperX, kUpperY)));
    native::FloatingBubbleModel noTraffic = connected(0.5);
    noTraffic.hasTraffic = false;
    EXPECT_FALSE(reddish(at(FloatingTrafficBubble::render(noTraffic, 1.0), kUpperX, kUpperY)));

    // Whole images are compared, so a boundary above 1 must draw exactly like 1.
    EXPECT_EQ(FloatingTrafficBubble::render(connected(2.5), 1.0), FloatingTrafficBubble::render(connected(1.0), 1.0));
    // NaN fails every ordinary comparison and would slip through a plain clamp, so it is drawn as
    // an even split.
    EXPECT_EQ(FloatingTrafficBubble::render(connected(std::numeric_limits<double>::quiet_NaN()), 1.0),
        FloatingTrafficBubble::render(connected(0.5), 1.0));
}

} // namespace
} // namespace vesk::runner
