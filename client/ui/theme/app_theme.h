#pragma once

#include "client/ui/theme/app_palette.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QApplication;

namespace vesk {

// Named text styles: the theme's type scale and the styles the components derive from it.
enum class TextRole {
    displayLarge, // 32/800 textPrimary, letter spacing -0.5
    headlineLarge, // 24/700 textPrimary
    headlineMedium, // 18/700 textPrimary
    titleLarge, // 22/400 textPrimary (toolkit default size)
    titleMedium, // 15/600 textPrimary
    titleSmall, // 14/500 textPrimary (toolkit default size)
    bodyLarge, // 13/400 textPrimary
    bodyMedium, // 12/400 textSecondary
    bodySmall, // 12/400 textSecondary (toolkit default size)
    labelSmall, // 11/500 textSecondary
    toolbarTitle, // 15/700 textPrimary
    buttonLabel, // 13/600 textPrimary
    itemText, // 12/400 textSecondary: sidebar items, drop-down texts, tooltips
    hint, // 12/400 textMuted
    smallLabel, // 11/500 textSecondary
    sectionTitle, // 9/700 textMuted, letter spacing 0.5
};

struct TextStyle {
    QFont font;
    QColor color;
};

// The app's one dark theme: palette, application style sheet and fonts. A value: every call of dark()
// yields an equal theme. GUI thread only.
//
// Style-sheet hooks for the standard controls: QPushButton is a filled button; its dynamic property
// "variant" set to "outlined" or "text" gives the outlined and text buttons. A QFrame with the property
// "role" set to "card", "divider" or "snackBar" gets that look. Line and text edits, check boxes,
// tooltips, pop-up menus and scroll bars are styled as they are.
class AppTheme {
public:
    static AppTheme dark();

    const QPalette &palette() const { return m_palette; }
    const QString &styleSheet() const { return m_styleSheet; }
    // The application's default font: "Inter" with its fallbacks, 13 px.
    const QFont &font() const { return m_font; }
    TextStyle textStyle(TextRole role) const;

    bool operator==(const AppTheme &other) const;

    // Families of every text, in fallback order ("Inter" first; CJK through "Noto Sans CJK SC").
    static QStringList fontFamilies();
    // Families of monospace lines ("JetBrains Mono" first).
    static QStringList monoFamilies();
    // Whether the monospace face writes `text` itself: it has Latin, Greek and Cyrillic letters. Other scripts
    // would come from fallback faces glyph by glyph, which breaks joined scripts such as Arabic apart; such texts
    // take the UI font.
    static bool monoWrites(const QString &text);
    // A font of `families` at `pixelSize` and `weight`. Fonts the app measures or draws text with come from here
    // (or derive from a widget's font): on Windows it also keeps the font engine off faces without outlines.
    static QFont makeFont(const QStringList &families, int pixelSize, QFont::Weight weight, qreal letterSpacing = 0);

    // The bundled font files: the Latin faces every page draws with, the large CJK faces, or both.
    enum class FontGroup { all, latin, cjk };
    // Registers the font files of `folder` (those of `group`; CJK files have "CJK" in their name) with the
    // application's font database and returns the families they add. A missing folder adds nothing: the
    // system's installed fonts serve instead.
    static QStringList loadFonts(const QString &folder, FontGroup group = FontGroup::all);
    // Makes sure Chinese, Japanese and Korean texts have a font: registers the bundled CJK faces (once)
    // when the system's own fonts cover none of them. Registering them is costly (tens of milliseconds,
    // megabytes of memory), so apply() leaves it to this call. True when the bundled faces were registered.
    static bool ensureCjkFonts();
    // The bundled font folder: "<application dir>/data/assets/fonts".
    static QString bundledFontFolder();

    // Loads the bundled Latin fonts (once) and applies the dark theme: palette, style sheet, default font and
    // the style's behaviour (400 ms tooltip delay, click cursor on buttons), and the keyboard focus ring.
    static void apply(QApplication &app);

private:
    QPalette m_palette;
    QString m_styleSheet;
    QFont m_font;
};

} // namespace vesk
