/*
 * Checks the dark theme as a value, then the loading of font files, then what applying the theme
 * does to the running application. The first two tests only read what AppTheme::dark() returns.
 * The font test works on folders and skips its later part when the bundled fonts are not there.
 * The last test needs an existing QApplication and changes its style sheet, palette and font,
 * which stay changed for later code in the process.
 */
#include "client/app/theme/app_theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>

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
    // The order of families is the order of preference, so the first entry matters. The CJK family
    // may stand anywhere in the list, as a fallback for glyphs the earlier ones lack.
    EXPECT_EQ(theme.font().families().value(0), QStringLiteral("Inter"));
    EXPECT_TRUE(theme.font().families().contains(QStringLiteral("Noto Sans CJK SC")));
    // Translucent roles keep their alpha.
    EXPECT_EQ(AppPalette::color(AppPalette::titleBar).alpha(), 0xF2);
    // 0x99 is 153 of 255, so the barrier is 60 percent opaque; the title bar's 0xF2 is 242, about
    // 95 percent.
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
    // Compares the number alone, not the font's letterSpacingType, which gives it its unit.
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
    // The empty check has to stay: QDir of an empty string is the working directory, so a
    // data/assets/fonts folder there would be taken for the build's own.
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

    // Both groups are loaded by now, so this also checks that loading the same files again still
    // reports their families.
    const QStringList families = AppTheme::loadFonts(folder);
    EXPECT_TRUE(families.contains(QStringLiteral("Inter")));
    EXPECT_TRUE(families.contains(QStringLiteral("JetBrains Mono")));
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans CJK SC")));
    // QFontInfo names the family Qt really matched, while QFont would just repeat the request.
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
    // Qt polishes a widget before its first show. This button is not shown, so the polish that
    // must bring the hand cursor is forced.
    button.ensurePolished();
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    // Applying twice changes nothing.
    AppTheme::apply(*app);
    // An apply that appended to the existing sheet would fail here.
    EXPECT_EQ(app->styleSheet(), theme.styleSheet());
}

} // namespace
} // namespace vesk
