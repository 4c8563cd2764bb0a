#pragma once

#include <QColor>
#include <QRgb>

namespace vesk {

// The one dark palette of the app as 32-bit ARGB values (alpha in the top byte). Every page and
// component draws with these roles; convert with AppPalette::color.
struct AppPalette {
    static constexpr QRgb canvas = 0xFF05070D; // window and page background
    static constexpr QRgb surface = 0xFF0A1020; // dialogs, drop-down menus, tooltips
    static constexpr QRgb raised = 0xFF0F1525; // inactive cards, the switch's track when off
    static constexpr QRgb titleBar = 0xF20A0E1A; // the shell's title bar (95 % opaque)
    static constexpr QRgb sidebarFill = 0xD9080B14; // the sidebar column (85 % opaque)
    static constexpr QRgb fillSubtle = 0x0AFFFFFF; // white at 4 %: cards, input fields, toolbar buttons
    static constexpr QRgb fillHover = 0x0FFFFFFF; // white at 6 %: hover on sidebar items
    static constexpr QRgb hairline = 0x14FFFFFF; // white at 8 %: every 1-pixel border and divider
    static constexpr QRgb textPrimary = 0xFFE8EDF5; // main text, headlines, values
    static constexpr QRgb textSecondary = 0xFF8A94A8; // secondary text, inactive icons and labels
    // Hints, section titles, disabled text: 4.5:1 against every page, card and dialog fill, as small text needs
    // (the slate hue of the first design, only lighter).
    static constexpr QRgb textMuted = 0xFF78839A;
    // Placeholders in input fields: at least 3:1 against every field fill (textMuted reads 1.65:1 there once the
    // style sheet halves it for a disabled field).
    static constexpr QRgb placeholder = 0xFF7A8498;
    static constexpr QRgb accent = 0xFF3B82F6; // primary: filled buttons, outlines, focus, switches on
    // The outline of unselected check boxes and radio buttons (and the fill of selected ones): 3:1 and more
    // against every page, card and dialog background.
    static constexpr QRgb controlOutline = 0xFF3B82F6; // the accent
    static constexpr QRgb accentLight = 0xFF60A5FA; // secondary: active sidebar item, connected state
    static constexpr QRgb accentTint = 0x263B82F6; // accent at 15 %: active and chosen fills
    static constexpr QRgb accentBorder = 0x4D3B82F6; // accent at 30 %: status card border while connected
    static constexpr QRgb error = 0xFFEF4444; // errors, destructive actions
    static constexpr QRgb success = 0xFF22C55E; // good states (low latency)
    static constexpr QRgb warning = 0xFFF59E0B; // warning states (medium latency, expired node)
    static constexpr QRgb closeHover = 0xFFC42B1C; // the title bar's Close button while hovered
    static constexpr QRgb snackBarFill = 0xDB12345A; // snack bars
    static constexpr QRgb barrier = 0x99000000; // black at 60 % behind darkening modal dialogs

    static QColor color(QRgb argb) { return QColor::fromRgba(argb); }
    // `argb` with its alpha replaced by `opacity` (0 to 1) of full opacity.
    static QColor withOpacity(QRgb argb, qreal opacity)
    {
        QColor c = QColor::fromRgba(argb);
        c.setAlphaF(float(opacity));
        return c;
    }
};

} // namespace vesk
