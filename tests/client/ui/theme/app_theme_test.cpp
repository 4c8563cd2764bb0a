#include "client/ui/theme/app_theme.h"
#include "client/ui/theme/focus_ring.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(AppTheme, DarkIsAStableValue)
{
    EXPECT_TRUE(AppTheme::dark() == AppTheme::dark());
    const AppTheme theme = AppTheme::dark();
    EXPECT_EQ(theme.palette().color(QPalette::Window), AppPalette::color(AppPalette::canvas));
    EXPECT_EQ(theme.palette().color(QPalette::WindowText), AppPalette::color(AppPalette::textPrimary));
    EXPECT_EQ(theme.palette().color(QPalette::Highlight), AppPalette::color(AppPalette::accent));
    EXPECT_EQ(theme.palette().color(QPalette::ToolTipBase), AppPalette::color(AppPalette::surface));
    EXPECT_EQ(theme.font().families().value(0), QStringLiteral("Inter"));
    EXPECT_TRUE(theme.font().families().contains(QStringLiteral("Noto Sans CJK SC")));
    // Translucent roles keep their alpha.
    EXPECT_EQ(AppPalette::color(AppPalette::titleBar).alpha(), 0xF2);
    EXPECT_EQ(AppPalette::color(AppPalette::barrier).alpha(), 0x99);
}

TEST(AppTheme, TypeScale)
{
    const AppTheme theme = AppTheme::dark();
    struct Case {
        TextRole role;
        int size;
        QFont::Weight weight;
        QRgb color;
    };
    const Case cases[] = {
        { TextRole::displayLarge, 32, QFont::ExtraBold, AppPalette::textPrimary },
        { TextRole::headlineMedium, 18, QFont::Bold, AppPalette::textPrimary },
        { TextRole::titleMedium, 15, QFont::DemiBold, AppPalette::textPrimary },
        { TextRole::bodyMedium, 12, QFont::Normal, AppPalette::textSecondary },
        { TextRole::labelSmall, 11, QFont::Medium, AppPalette::textSecondary },
        { TextRole::sectionTitle, 9, QFont::Bold, AppPalette::textMuted },
    };
    for (const Case &c : cases) {
        const TextStyle style = theme.textStyle(c.role);
        EXPECT_EQ(style.font.pixelSize(), c.size);
        EXPECT_EQ(style.font.weight(), c.weight);
        EXPECT_EQ(style.color, AppPalette::color(c.color));
        EXPECT_EQ(style.font.families().value(0), QStringLiteral("Inter"));
    }
    EXPECT_DOUBLE_EQ(theme.textStyle(TextRole::displayLarge).font.letterSpacing(), -0.5);
}

TEST(AppTheme, LoadsTheBundledFontsWhenPresent)
{
    QTemporaryDir empty;
    EXPECT_TRUE(AppTheme::loadFonts(empty.path()).isEmpty());
    EXPECT_TRUE(AppTheme::loadFonts(empty.filePath(QStringLiteral("missing"))).isEmpty());

    // The build copies the font packages into bin/data/assets/fonts; CTest passes that folder.
    const QString bin = qEnvironmentVariable("VESK_BIN_DIR");
    const QString folder = QDir(bin).filePath(QStringLiteral("data/assets/fonts"));
    if (bin.isEmpty() || !QDir(folder).exists()) {
        GTEST_SKIP() << "bundled font folder not available outside CTest";
    }
    // The first frame registers the Latin faces only; the large CJK faces are a group of their own.
    const QStringList latin = AppTheme::loadFonts(folder, AppTheme::FontGroup::latin);
    EXPECT_TRUE(latin.contains(QStringLiteral("Inter")));
    EXPECT_TRUE(latin.contains(QStringLiteral("JetBrains Mono")));
    EXPECT_FALSE(latin.contains(QStringLiteral("Noto Sans CJK SC")));
    const QStringList cjk = AppTheme::loadFonts(folder, AppTheme::FontGroup::cjk);
    EXPECT_TRUE(cjk.contains(QStringLiteral("Noto Sans CJK SC")));
    EXPECT_FALSE(cjk.contains(QStringLiteral("Inter")));

    const QStringList families = AppTheme::loadFonts(folder);
    EXPECT_TRUE(families.contains(QStringLiteral("Inter")));
    EXPECT_TRUE(families.contains(QStringLiteral("JetBrains Mono")));
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans CJK SC")));
    EXPECT_EQ(QFontInfo(AppTheme::dark().font()).family(), QStringLiteral("Inter"));
}

TEST(AppTheme, ApplySetsPaletteSheetFontAndBehaviour)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    AppTheme::apply(*app);
    const AppTheme theme = AppTheme::dark();
    EXPECT_EQ(app->styleSheet(), theme.styleSheet());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), AppPalette::color(AppPalette::canvas));
    EXPECT_EQ(QApplication::font().pixelSize(), 13);
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 400);

    QPushButton button;
    button.ensurePolished();
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    // Applying twice changes nothing.
    AppTheme::apply(*app);
    EXPECT_EQ(app->styleSheet(), theme.styleSheet());
}

// The one ring follows the keyboard's focus over every kind of control, leaves text fields to their own border,
// and goes as soon as the pointer is used.
TEST(AppTheme, TheFocusRingShowsWhereTheKeyboardIsAndHidesForThePointer)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    AppTheme::apply(*app);

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *first = new QPushButton(QStringLiteral("First"));
    auto *custom = new QWidget; // a painted control, as the sidebar's items are
    custom->setFocusPolicy(Qt::StrongFocus);
    custom->setFixedHeight(30);
    auto *field = new QLineEdit;
    layout->addWidget(first);
    layout->addWidget(custom);
    layout->addWidget(field);
    window.resize(300, 200);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // A click focuses without a ring.
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), first);
    EXPECT_EQ(FocusRing::target(), nullptr);

    auto press = [](Qt::Key key) { QTest::keyClick(static_cast<QWidget *>(nullptr), key); };
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), custom);
    EXPECT_EQ(FocusRing::target(), custom);
    auto *ring = custom->findChild<QWidget *>(QStringLiteral("focus-ring"));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->geometry(), custom->rect());
    EXPECT_TRUE(ring->testAttribute(Qt::WA_TransparentForMouseEvents));
    custom->setFixedHeight(40);
    test::waitUntil([&] { return custom->height() == 40; });
    EXPECT_EQ(ring->geometry(), custom->rect());

    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(FocusRing::target(), nullptr);
    press(Qt::Key_Tab);
    EXPECT_EQ(FocusRing::target(), first);

    QTest::mouseClick(custom, Qt::LeftButton);
    EXPECT_EQ(FocusRing::target(), nullptr);
}

// A scroll area is no Tab stop of its own: Tab goes from control to control inside it, and the ring is never
// drawn around the whole area; an area that opts in keeps its stop.
TEST(AppTheme, ScrollAreasTakeNoTabStopOfTheirOwn)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    AppTheme::apply(*app);

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *before = new QPushButton(QStringLiteral("Before"));
    auto *area = new QScrollArea;
    auto *inner = new QPushButton(QStringLiteral("Inside"));
    area->setWidget(inner);
    auto *reading = new QScrollArea;
    reading->setProperty("keyboardScroll", true);
    reading->setWidget(new QLabel(QStringLiteral("Text only")));
    layout->addWidget(before);
    layout->addWidget(area);
    layout->addWidget(reading);
    window.resize(300, 300);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    before->setFocus(Qt::TabFocusReason);
    auto press = [](Qt::Key key) { QTest::keyClick(static_cast<QWidget *>(nullptr), key); };
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), inner) << "from the button before straight into the area's control";
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), reading) << "an area that opts in keeps its stop";
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), before);
    EXPECT_EQ(area->focusPolicy(), Qt::NoFocus);
}

// The app's dialogs are in-window overlays, where the toolkit's default buttons do not exist: Enter presses the
// focused button as Space does, and only that one.
TEST(AppTheme, EnterPressesTheFocusedButton)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    AppTheme::apply(*app);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("OK"));
    auto *other = new QPushButton(QStringLiteral("Other"));
    layout->addWidget(button);
    layout->addWidget(other);
    window.show();
    int presses = 0;
    int otherPresses = 0;
    QObject::connect(button, &QPushButton::clicked, button, [&presses] { ++presses; });
    QObject::connect(other, &QPushButton::clicked, other, [&otherPresses] { ++otherPresses; });
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter);
    EXPECT_TRUE(test::waitUntil([&] { return presses == 2; }));
    EXPECT_EQ(otherPresses, 0);
}

} // namespace
} // namespace vesk
