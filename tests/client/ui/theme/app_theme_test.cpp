/*
 * Checks the dark theme both as plain data and in its effect on live widgets. The first tests read
 * palette, type scale and font values from an AppTheme, or have it load font folders. The later
 * ones call AppTheme::apply on the one QApplication, build a small window, send it keys or clicks,
 * and look at focus, the ring, click counts or grabbed pixels. The theme stays applied afterwards,
 * because nothing here puts the application's earlier style back. Tests that follow Tab need an
 * active window, so they wait for activation before the first key.
 */
#include "client/ui/theme/app_theme.h"
#include "client/ui/theme/focus_ring.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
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

#include <cmath>

namespace vesk {
namespace {

// Two separate calls must compare equal, so callers may fetch the theme anew instead of keeping
// one instance. The spot checks after that tie palette roles to the named colours.
TEST(AppTheme, DarkIsAStableValue)
{
    EXPECT_TRUE(AppTheme::dark() == AppTheme::dark());
    const AppTheme theme = AppTheme::dark();
    EXPECT_EQ(theme.palette().color(QPalette::Window), AppPalette::color(AppPalette::canvas));
    EXPECT_EQ(theme.palette().color(QPalette::WindowText), AppPalette::color(AppPalette::textPrimary));
    EXPECT_EQ(theme.palette().color(QPalette::Highlight), AppPalette::color(AppPalette::accent));
    EXPECT_EQ(theme.palette().color(QPalette::ToolTipBase), AppPalette::color(AppPalette::surface));
    // value(0) yields an empty string for an empty list, so a missing family list fails the
    // comparison instead of reading out of range. Being first makes Inter the preferred family;
    // the CJK family only has to be somewhere in the fallback list.
    EXPECT_EQ(theme.font().families().value(0), QStringLiteral("Inter"));
    EXPECT_TRUE(theme.font().families().contains(QStringLiteral("Noto Sans CJK SC")));
    // Translucent roles keep their alpha.
    EXPECT_EQ(AppPalette::color(AppPalette::titleBar).alpha(), 0xF2);
    EXPECT_EQ(AppPalette::color(AppPalette::barrier).alpha(), 0x99);
}

// Each row is one role with its pixel size, weight and colour. The loop uses EXPECT, so one wrong
// role does not hide the results of the rows after it.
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
    // The letter spacing is checked outside the table because it is asked of this one role only.
    // The negative value draws the large letters closer together.
    EXPECT_DOUBLE_EQ(theme.textStyle(TextRole::displayLarge).font.letterSpacing(), -0.5);
}

TEST(AppTheme, LoadsTheBundledFontsWhenPresent)
{
    // A folder without fonts and a folder that does not exist both give an empty list; neither is
    // an error to the caller.
    QTemporaryDir empty;
    EXPECT_TRUE(AppTheme::loadFonts(empty.path()).isEmpty());
    EXPECT_TRUE(AppTheme::loadFonts(empty.filePath(QStringLiteral("missing"))).isEmpty());

    // The build copies the font packages into bin/data/assets/fonts; CTest passes that folder.
    const QString bin = qEnvironmentVariable("VESK_BIN_DIR");
    const QString folder = QDir(bin).filePath(QStringLiteral("data/assets/fonts"));
    // An empty bin has to be tested by itself: QDir would then resolve the folder against the
    // current directory, which might happen to hold one. The skip leaves the test here, but the
    // two checks on empty folders have already run.
    if (bin.isEmpty() || !QDir(folder).exists()) {
        GTEST_SKIP() << "bundled font folder not available outside CTest";
    }
    // The first frame registers the Latin faces only; the large CJK faces are a group of their own.
    const QStringList latin = AppTheme::loadFonts(folder, AppTheme::FontGroup::latin);
    EXPECT_TRUE(latin.contains(QStringLiteral("Inter")));
    EXPECT_TRUE(latin.contains(QStringLiteral("JetBrains Mono")));
    EXPECT_FALSE(latin.contains(QStringLiteral("Noto Sans CJK SC")));
    // Each group is checked for what it holds and for what it must not hold, so a face slipping
    // into the wrong group fails here.
    const QStringList cjk = AppTheme::loadFonts(folder, AppTheme::FontGroup::cjk);
    EXPECT_TRUE(cjk.contains(QStringLiteral("Noto Sans CJK SC")));
    EXPECT_FALSE(cjk.contains(QStringLiteral("Inter")));

    // Without a group argument both groups are loaded. Their faces were registered just above, so
    // this also demands that loading them again still reports the family names.
    const QStringList families = AppTheme::loadFonts(folder);
    EXPECT_TRUE(families.contains(QStringLiteral("Inter")));
    EXPECT_TRUE(families.contains(QStringLiteral("JetBrains Mono")));
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans CJK SC")));
    // QFontInfo gives the family the font system really matched, whereas QFont would only repeat
    // the one requested.
    EXPECT_EQ(QFontInfo(AppTheme::dark().font()).family(), QStringLiteral("Inter"));
}

TEST(AppTheme, ApplySetsPaletteSheetFontAndBehaviour)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    // Stops here if the test program runs without a QApplication, since the next line dereferences
    // the pointer.
    ASSERT_NE(app, nullptr);
    AppTheme::apply(*app);
    const AppTheme theme = AppTheme::dark();
    EXPECT_EQ(app->styleSheet(), theme.styleSheet());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), AppPalette::color(AppPalette::canvas));
    EXPECT_EQ(QApplication::font().pixelSize(), 13);
    // This hint is a delay in milliseconds. It is read from the application's style, so it covers
    // behaviour that neither the palette nor the style sheet carries.
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 400);

    QPushButton button;
    // The button is never shown, so the polishing that normally comes with showing is requested by
    // hand; the cursor is read after it.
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
    // A bare QWidget takes no focus by default. StrongFocus lets both Tab and a click reach it,
    // and the test uses both.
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

    // With a null widget QTest sends the key to whatever has the focus, so each Tab continues from
    // where the last one ended.
    auto press = [](Qt::Key key) { QTest::keyClick(static_cast<QWidget *>(nullptr), key); };
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), custom);
    EXPECT_EQ(FocusRing::target(), custom);
    // The ring is found as a child of the control it surrounds, so its geometry is in that
    // control's coordinates and can be compared with rect() directly.
    auto *ring = custom->findChild<QWidget *>(QStringLiteral("focus-ring"));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->geometry(), custom->rect());
    // The ring covers the control completely; without this attribute it would take the clicks
    // meant for the control.
    EXPECT_TRUE(ring->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The ring must follow a target that changes size while focused. The wait runs the event loop
    // until the new height is in place, and only then are the two compared.
    custom->setFixedHeight(40);
    test::waitUntil([&] { return custom->height() == 40; });
    EXPECT_EQ(ring->geometry(), custom->rect());

    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(FocusRing::target(), nullptr);
    // The field is the last stop, so Tab wraps round to the first button. The ring comes back
    // there, although the earlier click on the same button gave none.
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
    // This property is how an area opts in. The area holds only a label, so Tab would find nothing
    // inside it to stop at.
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
    // A QScrollArea starts out with StrongFocus, so NoFocus here shows that the policy itself was
    // changed and Tab did not merely happen to pass by.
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
    // Return is the main key and Enter the one on the keypad; they are separate key codes, so both
    // are sent. They go straight to the button, which is why this window need not be active.
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter);
    EXPECT_TRUE(test::waitUntil([&] { return presses == 2; }));
    EXPECT_EQ(otherPresses, 0);
}


// WCAG's relative luminance and contrast ratio of two opaque colours.
double luminance(const QColor &c)
{
    // Undoes the sRGB curve for one channel from 0 to 1: 0.5 becomes about 0.21. The three weights
    // below add up to 1, so black gives 0 and white gives 1.
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The order of the arguments does not matter, as the lighter colour always goes on top. Equal
// colours give 1, and white on black gives 1.05 / 0.05 = 21. The added 0.05 also keeps black from
// causing a division by zero.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast of any pixel of `area` in `image` against `ground`: what the eye has to find the
// control by.
double strongest(const QImage &image, const QRect &area, const QColor &ground)
{
    // 1 is the lowest ratio possible, so an empty area returns 1 and fails a demand for 3 instead
    // of passing unnoticed. The loops include bottom() and right(), which in QRect are the last
    // row and column inside.
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            best = std::max(best, contrast(image.pixelColor(x, y), ground));
        }
    }
    return best;
}

// Unselected check boxes (plain and in list rows), unselected radio buttons and the placeholders of enabled and
// disabled fields stand out 3:1 from every background the app puts them on, drawn as the theme draws them.
TEST(AppTheme, UnselectedIndicatorsAndPlaceholdersMeetNonTextContrast)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    AppTheme::apply(*app);
    const QColor canvas = AppPalette::color(AppPalette::canvas);
    // Flattens a translucent fill onto an opaque ground, because the contrast formula knows no
    // alpha. With an alpha of 51, a is 0.2, so white over black gives 0.2 in each channel.
    const auto over = [](QColor ground, QRgb fill) {
        const double a = qAlpha(fill) / 255.0;
        return QColor::fromRgbF(float(ground.redF() * (1 - a) + qRed(fill) / 255.0 * a),
            float(ground.greenF() * (1 - a) + qGreen(fill) / 255.0 * a),
            float(ground.blueF() * (1 - a) + qBlue(fill) / 255.0 * a));
    };
    const std::pair<const char *, QColor> grounds[] = {
        { "page", canvas },
        { "dialog", AppPalette::color(AppPalette::surface) },
        { "raised card", AppPalette::color(AppPalette::raised) },
        { "card on the page", over(canvas, AppPalette::fillSubtle) },
        { "card in a dialog", over(AppPalette::color(AppPalette::surface), AppPalette::fillSubtle) },
    };
    for (const auto &[where, ground] : grounds) {
        SCOPED_TRACE(where);
        QWidget host;
        host.setObjectName(QStringLiteral("contrast-host"));
        // The selector names the host alone; a bare background rule would reach its child widgets
        // too and change what is measured.
        host.setStyleSheet(QStringLiteral("QWidget#contrast-host { background-color: %1; }").arg(ground.name()));
        auto *column = new QVBoxLayout(&host);
        auto *check = new QCheckBox(QStringLiteral("Option"));
        auto *radio = new QRadioButton(QStringLiteral("Choice"));
        auto *other = new QRadioButton(QStringLiteral("Other"));
        other->setChecked(true);
        auto *list = new QListWidget;
        // A transparent list lets the ground show through, so the row's check box is measured
        // against the same colour as the other controls.
        list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; border: none; }"));
        auto *row = new QListWidgetItem(QStringLiteral("app.exe"), list);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // A row gets a check box only once it has a check state; the flag alone would draw none.
        row->setCheckState(Qt::Unchecked);
        auto *field = new QLineEdit;
        auto *disabledField = new QLineEdit;
        for (QLineEdit *edit : { field, disabledField }) {
            edit->setPlaceholderText(QStringLiteral("MMMMMMMM"));
            // Without focus no text cursor is drawn, whose pixels could otherwise be counted as
            // the placeholder's.
            edit->setFocusPolicy(Qt::NoFocus);
        }
        disabledField->setEnabled(false);
        for (QWidget *widget : std::initializer_list<QWidget *> { check, radio, other, list, field, disabledField }) {
            column->addWidget(widget);
        }
        host.resize(300, 320);
        host.show();
        QCoreApplication::processEvents();
        const QImage image = host.grab().toImage();
        const QColor page = image.pixelColor(1, 1);
        // Pixel (1, 1) lies in the layout's margin, clear of the controls. If the ground was not
        // painted as intended, every ratio below would be against the wrong colour, so the test
        // ends here.
        ASSERT_EQ(page.rgb(), ground.rgb());

        QStyleOptionButton option;
        option.initFrom(check);
        // The style answers in the check box's own coordinates; adding its position in the host
        // turns them into image coordinates. The radio button below is handled the same way.
        const QRect box = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
        EXPECT_GE(strongest(image, box.translated(check->pos()), page), 3.0) << "check box";
        option.initFrom(radio);
        const QRect circle = radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio);
        EXPECT_GE(strongest(image, circle.translated(radio->pos()), page), 3.0) << "radio button";
        QStyleOptionViewItem itemOption;
        // Rows are painted on the list's viewport, so the option starts from that and then takes
        // the row's rectangle. The features must announce a check indicator and text, as the style
        // lays out only the parts named there.
        itemOption.initFrom(list->viewport());
        itemOption.rect = list->visualItemRect(row);
        itemOption.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        itemOption.text = row->text();
        const QRect mark = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &itemOption, list);
        // The viewport sits inside the list, which sits inside the host, so its origin is mapped
        // through both; the list's position alone would leave out the step between them.
        EXPECT_GE(strongest(image, mark.translated(list->viewport()->mapTo(&host, QPoint())), page), 3.0)
            << "check box of a list row";
        for (QLineEdit *edit : { field, disabledField }) {
            // Four pixels off each side keep the field's border out of the search, as a strong
            // border would otherwise pass for a readable placeholder.
            const QRect inside = edit->geometry().adjusted(4, 4, -4, -4);
            // The field may have a fill of its own, so the reference is taken from its right end,
            // past the short placeholder, and not from the page.
            const QColor fill = image.pixelColor(inside.right(), inside.center().y());
            EXPECT_GE(strongest(image, inside, fill), 3.0) << (edit->isEnabled() ? "placeholder" : "disabled");
        }
    }
}

} // namespace
} // namespace vesk
