#include "client/ui/theme/app_theme.h"

#include "client/ui/theme/app_style.h"
#include "client/ui/theme/focus_ring.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QSet>
#include <QWidget>

namespace vesk {

namespace {

// A palette colour in style-sheet form.
QString css(QRgb argb)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(qRed(argb)).arg(qGreen(argb)).arg(qBlue(argb)).arg(qAlpha(argb));
}

QString css(const QColor &color)
{
    return css(color.rgba());
}

QPalette darkPalette()
{
    const QColor canvas = AppPalette::color(AppPalette::canvas);
    const QColor surface = AppPalette::color(AppPalette::surface);
    const QColor raised = AppPalette::color(AppPalette::raised);
    const QColor primary = AppPalette::color(AppPalette::textPrimary);
    const QColor secondary = AppPalette::color(AppPalette::textSecondary);
    const QColor muted = AppPalette::color(AppPalette::textMuted);
    const QColor accent = AppPalette::color(AppPalette::accent);
    const QColor white(Qt::white);

    QPalette palette;
    palette.setColor(QPalette::Window, canvas);
    palette.setColor(QPalette::WindowText, primary);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, raised);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, secondary);
    // The style sheet leaves input fields' text colours to the palette: a style sheet colour would also become
    // their placeholder's, at half opacity.
    palette.setColor(QPalette::PlaceholderText, AppPalette::color(AppPalette::placeholder));
    palette.setColor(QPalette::Text, primary);
    palette.setColor(QPalette::Button, raised);
    palette.setColor(QPalette::ButtonText, primary);
    palette.setColor(QPalette::BrightText, white);
    palette.setColor(QPalette::Light, raised.lighter(140));
    palette.setColor(QPalette::Midlight, raised.lighter(120));
    palette.setColor(QPalette::Mid, raised);
    palette.setColor(QPalette::Dark, canvas);
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, white);
    palette.setColor(QPalette::Link, AppPalette::color(AppPalette::accentLight));
    palette.setColor(QPalette::LinkVisited, AppPalette::color(AppPalette::accentLight));
    for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText }) {
        palette.setColor(QPalette::Disabled, role, muted);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, raised);
    return palette;
}

QString darkStyleSheet()
{
    const QString accent = css(AppPalette::accent);
    const QString accentHover = css(AppPalette::color(AppPalette::accent).lighter(112));
    const QString hairline = css(AppPalette::hairline);
    const QString fillSubtle = css(AppPalette::fillSubtle);
    const QString families
        = QStringLiteral("\"Inter\", \"Segoe UI\", \"Microsoft YaHei UI\", \"Noto Sans CJK SC\", sans-serif");

    QString sheet;
    // Buttons: filled by default; outlined and text buttons through the "variant" property.
    sheet += QStringLiteral("QPushButton { background-color: %1; color: #ffffff; border: none; border-radius: 6px;"
                            " padding: 10px 16px; font-size: 13px; font-weight: 600; }\n"
                            "QPushButton:hover { background-color: %2; }\n"
                            "QPushButton:disabled { background-color: %3; color: %4; }\n")
                 .arg(accent, accentHover, css(AppPalette::withOpacity(AppPalette::textPrimary, 0.12)),
                     css(AppPalette::textMuted));
    sheet += QStringLiteral(
        "QPushButton[variant=\"outlined\"] { background-color: %1; color: %2; border: 1px solid %2; }\n"
        "QPushButton[variant=\"outlined\"]:hover { background-color: %3; }\n"
        "QPushButton[variant=\"outlined\"]:disabled { background-color: transparent; color: %4; border-color: %5; }\n"
        "QPushButton[variant=\"text\"] { background-color: transparent; color: %2; border: none; }\n"
        "QPushButton[variant=\"text\"]:hover { background-color: %1; }\n"
        "QPushButton[variant=\"text\"]:disabled { color: %4; }\n")
                 .arg(css(AppPalette::withOpacity(AppPalette::accent, 0.10)), accent,
                     css(AppPalette::withOpacity(AppPalette::accent, 0.18)), css(AppPalette::textMuted), hairline);
    // Input fields: filled, rounded outline that turns accent on focus.
    // Their text, disabled text and placeholder colours come from the palette (see darkPalette).
    sheet += QStringLiteral(
        "QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox { background-color: %1;"
        " border: 1px solid %2; border-radius: 8px; padding: 10px 12px; selection-background-color: %3;"
        " selection-color: #ffffff; }\n"
        "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus"
        " { border: 2px solid %3; padding: 9px 11px; }\n")
                 .arg(fillSubtle, hairline, accent);
    // Check boxes (also those of list rows) and radio buttons: an outline that shows also when unselected,
    // filled with a white mark or a white dot when selected.
    const QString outline = css(AppPalette::controlOutline);
    sheet += QStringLiteral(
        "QCheckBox, QRadioButton { color: %1; spacing: 8px; }\n"
        "QCheckBox::indicator, QAbstractItemView::indicator { width: 14px; height: 14px; border: 2px solid %2;"
        " border-radius: 3px; background-color: transparent; }\n"
        "QCheckBox::indicator:checked, QAbstractItemView::indicator:checked { background-color: %2;"
        " image: url(:/vesk/theme/check.png); }\n"
        "QRadioButton::indicator { width: 14px; height: 14px; border: 2px solid %2; border-radius: 9px;"
        " background-color: transparent; }\n"
        "QRadioButton::indicator:checked { background-color: %2; image: url(:/vesk/theme/dot.png); }\n"
        "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled, QAbstractItemView::indicator:disabled"
        " { border-color: %3; }\n"
        "QCheckBox::indicator:checked:disabled, QRadioButton::indicator:checked:disabled,"
        " QAbstractItemView::indicator:checked:disabled { background-color: %3; }\n")
                 .arg(css(AppPalette::textPrimary), outline, css(AppPalette::textMuted));
    // Cards, dividers and snack bars through the "role" property.
    sheet += QStringLiteral(
        "QFrame[role=\"card\"] { background-color: %1; border: 1px solid %2; border-radius: 8px; }\n"
        "QFrame[role=\"divider\"] { background-color: %2; border: none; min-height: 1px; max-height: 1px; }\n"
        "QFrame[role=\"snackBar\"] { background-color: %3; border: none; border-radius: 8px; }\n"
        "QFrame[role=\"snackBar\"] QLabel, QFrame[role=\"snackBar\"] QPushButton { color: #ffffff;"
        " font-size: 13px; font-weight: 400; background: transparent; }\n")
                 .arg(fillSubtle, hairline, css(AppPalette::snackBarFill));
    // Tooltips, pop-up menus and scroll bars.
    sheet += QStringLiteral(
        "QToolTip { background-color: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 4px 8px;"
        " font-family: %4; font-size: 12px; font-weight: 400; }\n"
        "QMenu { background-color: %1; color: %5; border: 1px solid %3; border-radius: 6px; padding: 4px 0px; }\n"
        "QMenu::item { padding: 6px 12px; }\n"
        "QMenu::item:selected { background-color: %6; color: %7; }\n"
        "QMenu::item:disabled { color: %8; }\n"
        "QMenu::separator { height: 1px; background: %3; margin: 4px 0px; }\n")
                 .arg(css(AppPalette::surface), css(AppPalette::textSecondary), hairline, families,
                     css(AppPalette::textPrimary), css(AppPalette::accentTint), css(AppPalette::accentLight),
                     css(AppPalette::textMuted));
    sheet += QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }\n"
        "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0px; }\n"
        "QScrollBar::handle:vertical, QScrollBar::handle:horizontal { background: %1; border-radius: 4px; }\n"
        "QScrollBar::handle:vertical { min-height: 24px; }\n"
        "QScrollBar::handle:horizontal { min-width: 24px; }\n"
        "QScrollBar::handle:hover { background: %2; }\n"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }\n"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
                 .arg(css(AppPalette::withOpacity(AppPalette::textPrimary, 0.18)),
                     css(AppPalette::withOpacity(AppPalette::textPrimary, 0.30)));
    return sheet;
}

// Qt 6.4's Windows font engine (GDI) reads the outline metrics of every face it loads without checking that
// GetOutlineTextMetrics succeeded. For a face with a character map but no outlines (a colour-bitmap emoji face,
// such as the "Noto Color Emoji" that wine lists from the host) nothing is written, and the engine reads the
// face's name at an offset taken from uninitialised memory (a page fault when a flag or an emoji first needs a
// fallback face) or scales every advance by an em size from there (text laid out far too wide). Such faces are
// bitmaps only, so outline-only matching never loads them, as the first face or as a fallback. Outline preference
// first: GDI then maps with OUT_OUTLINE_PRECIS, which keeps PostScript-flavoured OpenType faces such as Inter,
// where ForceOutline alone would ask it for TrueType faces only.
void keepOffBitmapFaces([[maybe_unused]] QFont &font)
{
#ifdef Q_OS_WIN
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferOutline | QFont::ForceOutline));
#endif
}

} // namespace

AppTheme AppTheme::dark()
{
    AppTheme theme;
    theme.m_palette = darkPalette();
    theme.m_styleSheet = darkStyleSheet();
    theme.m_font = makeFont(fontFamilies(), 13, QFont::Normal);
    return theme;
}

TextStyle AppTheme::textStyle(TextRole role) const
{
    const QStringList families = fontFamilies();
    const QColor primary = AppPalette::color(AppPalette::textPrimary);
    const QColor secondary = AppPalette::color(AppPalette::textSecondary);
    const QColor muted = AppPalette::color(AppPalette::textMuted);
    switch (role) {
    case TextRole::displayLarge:
        return { makeFont(families, 32, QFont::ExtraBold, -0.5), primary };
    case TextRole::headlineLarge:
        return { makeFont(families, 24, QFont::Bold), primary };
    case TextRole::headlineMedium:
        return { makeFont(families, 18, QFont::Bold), primary };
    case TextRole::titleLarge:
        return { makeFont(families, 22, QFont::Normal), primary };
    case TextRole::titleMedium:
        return { makeFont(families, 15, QFont::DemiBold), primary };
    case TextRole::titleSmall:
        return { makeFont(families, 14, QFont::Medium), primary };
    case TextRole::bodyLarge:
        return { makeFont(families, 13, QFont::Normal), primary };
    case TextRole::bodyMedium:
        return { makeFont(families, 12, QFont::Normal), secondary };
    case TextRole::bodySmall:
        return { makeFont(families, 12, QFont::Normal), secondary };
    case TextRole::labelSmall:
        return { makeFont(families, 11, QFont::Medium), secondary };
    case TextRole::toolbarTitle:
        return { makeFont(families, 15, QFont::Bold), primary };
    case TextRole::buttonLabel:
        return { makeFont(families, 13, QFont::DemiBold), primary };
    case TextRole::itemText:
        return { makeFont(families, 12, QFont::Normal), secondary };
    case TextRole::hint:
        return { makeFont(families, 12, QFont::Normal), muted };
    case TextRole::smallLabel:
        return { makeFont(families, 11, QFont::Medium), secondary };
    case TextRole::sectionTitle:
        return { makeFont(families, 9, QFont::Bold, 0.5), muted };
    }
    return { m_font, primary };
}

bool AppTheme::operator==(const AppTheme &other) const
{
    return m_palette == other.m_palette && m_styleSheet == other.m_styleSheet && m_font == other.m_font;
}

QStringList AppTheme::fontFamilies()
{
    return { QStringLiteral("Inter"), QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei UI"),
        QStringLiteral("Noto Sans CJK SC"), QStringLiteral("sans-serif") };
}

QStringList AppTheme::monoFamilies()
{
    return { QStringLiteral("JetBrains Mono"), QStringLiteral("JetBrainsMono"), QStringLiteral("Noto Sans CJK SC"),
        QStringLiteral("monospace") };
}

bool AppTheme::monoWrites(const QString &text)
{
    for (const QChar c : text) {
        switch (c.script()) {
        case QChar::Script_Common:
        case QChar::Script_Inherited:
        case QChar::Script_Latin:
        case QChar::Script_Greek:
        case QChar::Script_Cyrillic:
            break;
        default:
            return false;
        }
    }
    return true;
}

QFont AppTheme::makeFont(const QStringList &families, int pixelSize, QFont::Weight weight, qreal letterSpacing)
{
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    if (letterSpacing != 0) {
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    }
    font.setStyleHint(families.contains(QStringLiteral("monospace")) ? QFont::Monospace : QFont::SansSerif);
    keepOffBitmapFaces(font);
    return font;
}

QStringList AppTheme::loadFonts(const QString &folder, FontGroup group)
{
    QStringList added;
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) {
        return added;
    }
    const QStringList files = dir.entryList(
        { QStringLiteral("*.ttf"), QStringLiteral("*.otf"), QStringLiteral("*.ttc") }, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const bool cjk = file.contains(QLatin1String("CJK"));
        if ((group == FontGroup::latin && cjk) || (group == FontGroup::cjk && !cjk)) {
            continue;
        }
        const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
        if (id < 0) {
            continue;
        }
        for (const QString &family : QFontDatabase::applicationFontFamilies(id)) {
            if (!added.contains(family)) {
                added.append(family);
            }
        }
    }
    return added;
}

QString AppTheme::bundledFontFolder()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/assets/fonts"));
}

bool AppTheme::ensureCjkFonts()
{
    static bool checked = false;
    if (checked) {
        return false;
    }
    checked = true;
    // Any installed family that writes one of the three (Noto CJK on Linux, YaHei on Windows) serves, through
    // the fallback list of every text font.
    for (const auto system : { QFontDatabase::SimplifiedChinese, QFontDatabase::Japanese, QFontDatabase::Korean }) {
        if (!QFontDatabase::families(system).isEmpty()) {
            return false;
        }
    }
    if (loadFonts(bundledFontFolder(), FontGroup::cjk).isEmpty()) {
        return false;
    }
    // Texts already drawn with missing glyphs draw again with the new faces.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        window->update();
    }
    return true;
}

void AppTheme::apply(QApplication &app)
{
    static bool fontsLoaded = false;
    if (!fontsLoaded) {
        fontsLoaded = true;
        loadFonts(bundledFontFolder(), FontGroup::latin);
    }
    const AppTheme theme = dark();
    if (!qobject_cast<AppStyle *>(QApplication::style())) {
        QApplication::setStyle(new AppStyle);
    }
    QApplication::setPalette(theme.palette());
    QApplication::setFont(theme.font());
    app.setStyleSheet(theme.styleSheet());
    // Setting the first style sheet installs a style, and with it Qt puts the platform's fonts of menus (the tray's
    // too), tooltips and item views back in its table of class fonts: they take the same matching.
    for (const char *className : { "QMenu", "QMenuBar", "QMenuItem", "QMessageBox", "QLabel", "QTipLabel", "QTitleBar",
             "QStatusBar", "QMdiSubWindowTitleBar", "QDockWidgetTitle", "QPushButton", "QCheckBox", "QRadioButton",
             "QToolButton", "QAbstractItemView", "QListView", "QHeaderView", "QListBox", "QComboMenuItem",
             "QComboLineEdit", "QSmallFont", "QMiniFont" }) {
        QFont classFont = QApplication::font(className);
        const QFont::StyleStrategy before = classFont.styleStrategy();
        keepOffBitmapFaces(classFont);
        if (classFont.styleStrategy() != before) {
            QApplication::setFont(classFont, className);
        }
    }
    FocusRing::install();
}

} // namespace vesk
