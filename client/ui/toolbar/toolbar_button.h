#pragma once

#include "client/ui/toolbar/app_glyphs.h"

#include <QAbstractButton>

#include <functional>

namespace vesk {

// An outlined button of a page toolbar: the icon, then the label in semi-bold, with the theme's outline.
// Without `onPressed` it is grey and inert whatever its flags; `danger` (destructive actions) wins over
// `primary` (the page's main action while it is available). Right to left the icon follows the label.
// GUI thread only.
class ToolbarButton : public QAbstractButton {
    Q_OBJECT
public:
    ToolbarButton(QString label, std::function<void()> onPressed, AppGlyph icon = AppGlyph::none, bool danger = false,
        bool primary = false, QWidget *parent = nullptr);

    QString label() const { return text(); }
    void setLabel(const QString &label);
    // An empty action disables the button.
    void setOnPressed(std::function<void()> onPressed);
    bool isActionable() const { return bool(m_onPressed); }
    void setDanger(bool danger);
    void setPrimary(bool primary);
    // A line glyph of AppIcons by name in place of `icon`; empty goes back to `icon`.
    void setIconName(const QString &name);
    bool danger() const { return m_danger; }
    bool primary() const { return m_primary; }

    // The colours the button draws with now: content (icon and label) and fill.
    QColor contentColor() const;
    QColor fillColor() const;

    bool hasIcon() const { return m_icon != AppGlyph::none || !m_iconName.isEmpty(); }
    // Icon only, the label as tooltip (and still the accessible name): the toolbar's answer to too little room.
    void setCompact(bool compact);
    bool isCompact() const { return m_compact; }
    // The width with its label and with its icon only.
    int labelledWidth() const;
    int iconOnlyWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> m_onPressed;
    AppGlyph m_icon;
    QString m_iconName;
    bool m_danger;
    bool m_primary;
    bool m_compact = false;
};

} // namespace vesk
