#pragma once

#include "client/ui/theme/app_theme.h"

#include <QFont>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

class OverflowTooltipText;
class OverlayLayer;

// One option of a DesktopDropdown<T>.
template<typename T> struct DesktopDropdownOption {
    T value;
    QString label; // shown in the menu, and in the field when there is no short label
    std::optional<QString> shortLabel; // shown in the closed field when this option is chosen
    bool enabled = true; // a disabled option is listed, greyed, and cannot be chosen

    bool operator==(const DesktopDropdownOption &) const = default;
};

// The input-field look of the closed field.
struct DropdownDecoration {
    QString hintText; // shown when no option is chosen
    std::optional<TextStyle> hintStyle; // default: 12/400 in textMuted
    QMargins contentPadding { 12, 10, 12, 10 };
};

namespace detail {

// What the menu and the closed field show of one option.
struct DropdownRowData {
    QString label;
    std::optional<QString> shortLabel;
    bool enabled = true;
    bool chosen = false;
};

// One row of an open menu.
class DropdownMenuRow : public QWidget {
    Q_OBJECT
public:
    DropdownMenuRow(int index, const DropdownRowData &data, const QFont &font, int height, QWidget *parent);

    int index() const { return m_index; }
    bool isOptionEnabled() const { return m_enabled; }
    bool isChosen() const { return m_chosen; }
    QString label() const;
    // The row the arrow keys are on (drawn with the hover fill).
    bool isCurrent() const { return m_current; }
    void setCurrent(bool current);

signals:
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    int m_index;
    bool m_enabled;
    bool m_chosen;
    bool m_pressed = false;
    bool m_current = false;
    OverflowTooltipText *m_label;
};

} // namespace detail

// The type-free part of DesktopDropdown<T>: the closed field, the menu in the window's top overlay and
// its placement. Options are handled by position; the typed wrapper maps positions to values.
// From the keyboard: the field takes the focus; Space, Enter or an arrow key opens the menu; in the menu the
// arrows, Page Up/Down, Home and End move among the enabled options, Enter or Space chooses one and Escape
// closes it. GUI thread only.
class DesktopDropdownCore : public QWidget {
    Q_OBJECT
public:
    explicit DesktopDropdownCore(QWidget *parent = nullptr);
    ~DesktopDropdownCore() override;

    void setDecoration(const DropdownDecoration &decoration);
    // Font of the field's text and the option labels; unset gives 12/400.
    void setTextFont(const std::optional<QFont> &font);
    void setMenuMaxHeight(int height);
    void setMinItemHeight(int height);

    bool isMenuOpen() const;
    // Whether the field takes choices at all (the typed wrapper has an `onChanged`).
    bool isSelectable() const { return m_enabled; }
    // The full label of the chosen option (the first whose value equals the field's value), if any.
    std::optional<QString> chosenLabel() const;
    // The open menu's panel ("desktop-dropdown-menu"), or nullptr.
    QWidget *menuPanel() const;
    // The option the keyboard is on in the open menu, or -1.
    int currentMenuIndex() const { return isMenuOpen() ? m_current : -1; }
    // The text the closed field shows.
    QString fieldText() const;
    OverflowTooltipText *fieldLabel() const { return m_text; }

    // Opens or closes the menu as a click on the field does.
    void toggleMenu();
    void closeMenu();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void menuOpenChanged(bool open);

protected:
    // Called by the typed wrapper on every rebuild. `changed`: the value, the enabled state or any option
    // differs from before, which closes an open menu after the next frame.
    void setRowData(std::vector<detail::DropdownRowData> rows, int selectedIndex, bool enabled, bool changed);
    // The user chose the enabled option at `index`; the menu is already closed.
    virtual void chooseIndex(int index) = 0;

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void openMenu();
    // Moves the keyboard's row by `step` enabled options (clamped at both ends).
    void moveCurrent(int step);
    void setCurrent(int index);
    void refreshField();
    void closeAfterNextFrame();
    QFont effectiveFont() const;
    int rowHeight() const;
    void onRowChosen(int index);

    std::vector<detail::DropdownRowData> m_rows;
    int m_selected = -1;
    bool m_enabled = false;
    DropdownDecoration m_decoration;
    std::optional<QFont> m_font;
    int m_menuMaxHeight = 288;
    int m_minItemHeight = 36;
    OverflowTooltipText *m_text;
    QPointer<OverlayLayer> m_layer;
    QPointer<QWidget> m_panel;
    QList<QPointer<detail::DropdownMenuRow>> m_menuRows;
    int m_current = -1;
    bool m_closeScheduled = false;
};

// The app's selection field, generic over the option value type T (compared with ==). Stateless like the
// switch: choosing an option calls `onChanged` with its value (after the menu closed), also when it was
// already chosen; the owner rebuilds the field with the new value. Without `onChanged` the field is
// disabled and never opens.
template<typename T> class DesktopDropdown : public DesktopDropdownCore {
public:
    using Option = DesktopDropdownOption<T>;
    using OnChanged = std::function<void(const T &)>;

    explicit DesktopDropdown(QWidget *parent = nullptr)
        : DesktopDropdownCore(parent)
    {
        refresh(false);
    }

    // Rebuilds the field at once; an open menu closes after the next frame when anything differs.
    void rebuild(std::optional<T> value, std::vector<Option> options, OnChanged onChanged)
    {
        const bool changed = value != m_value || options != m_options || bool(onChanged) != bool(m_onChanged);
        m_value = std::move(value);
        m_options = std::move(options);
        m_onChanged = std::move(onChanged);
        refresh(changed);
    }
    void setValue(std::optional<T> value) { rebuild(std::move(value), m_options, m_onChanged); }
    void setOptions(std::vector<Option> options) { rebuild(m_value, std::move(options), m_onChanged); }
    void setOnChanged(OnChanged onChanged) { rebuild(m_value, m_options, std::move(onChanged)); }

    const std::optional<T> &value() const { return m_value; }
    const std::vector<Option> &options() const { return m_options; }

protected:
    void chooseIndex(int index) override
    {
        if (!m_onChanged || index < 0 || index >= int(m_options.size())) {
            return;
        }
        // Copies: the owner usually rebuilds this field from inside the callback.
        const T chosen = m_options[std::size_t(index)].value;
        const OnChanged onChanged = m_onChanged;
        onChanged(chosen);
    }

private:
    void refresh(bool changed)
    {
        std::vector<detail::DropdownRowData> rows;
        rows.reserve(m_options.size());
        int selected = -1;
        for (std::size_t i = 0; i < m_options.size(); ++i) {
            const Option &option = m_options[i];
            const bool chosen = m_value.has_value() && option.value == *m_value;
            if (chosen && selected < 0) {
                selected = int(i);
            }
            rows.push_back({ option.label, option.shortLabel, option.enabled, chosen });
        }
        setRowData(std::move(rows), selected, bool(m_onChanged), changed);
    }

    std::optional<T> m_value;
    std::vector<Option> m_options;
    OnChanged m_onChanged;
};

} // namespace vesk
