#pragma once

#include "client/ui/toolbar/app_glyphs.h"

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace vesk {

// One button of the title bar (46 x 32, its icon centred): Minimize or Close. Hovering fades its background
// in over 80 ms: `hairline` for Minimize, `closeHover` with a white icon for Close. GUI thread only.
class WindowButton : public QAbstractButton {
    Q_OBJECT
public:
    WindowButton(AppGlyph icon, bool isClose, QWidget *parent = nullptr);

    bool isClose() const { return m_isClose; }
    bool isHovered() const { return m_hovered; }
    // The background the button draws now (transparent without hover, once the fade has ended).
    QColor background() const { return m_background; }

    QSize sizeHint() const override { return { 46, 32 }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void setHovered(bool hovered);

    AppGlyph m_icon;
    bool m_isClose;
    bool m_hovered = false;
    QColor m_background = Qt::transparent;
    QVariantAnimation m_fade;
};

// Minimize, then Close ("title-bar-minimize", "title-bar-close"), with their tooltips in the page's
// language. Minimize minimises the main window (it keeps its taskbar entry); Close emits closeClicked.
class DesktopWindowControls : public QWidget {
    Q_OBJECT
public:
    explicit DesktopWindowControls(QWidget *parent = nullptr);

    WindowButton *minimizeButton() const { return m_minimize; }
    WindowButton *closeButton() const { return m_close; }

Q_SIGNALS:
    void closeClicked();

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    WindowButton *m_minimize;
    WindowButton *m_close;
};

// The drag area of the title bar ("title-bar-drag-area"): the app icon and the title "Vesk". A pointer press
// anywhere in it starts moving the window at once; it reacts to nothing else.
class TitleBarDragArea : public QWidget {
    Q_OBJECT
public:
    explicit TitleBarDragArea(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

// The shell's own title bar, 32 pixels high in `titleBar` with a hairline along its bottom.
class ShellTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit ShellTitleBar(QWidget *parent = nullptr);

    DesktopWindowControls *controls() const { return m_controls; }

    static constexpr int kHeight = 32;

Q_SIGNALS:
    void closeClicked();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    DesktopWindowControls *m_controls;
};

// The frame around every page: the title bar across the top, and below it the sidebar on the left and the
// page on the right (taking all width the sidebar leaves), on the `canvas` background. The shell does not
// decide what Close does: it emits closeRequested and its builder decides (hide to the tray or close).
// GUI thread only.
class DesktopShell : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of both widgets.
    DesktopShell(QWidget *sidebar, QWidget *child, QWidget *parent = nullptr);

    ShellTitleBar *titleBar() const { return m_titleBar; }
    QWidget *sidebar() const { return m_sidebar; }
    QWidget *child() const { return m_child; }

Q_SIGNALS:
    // The title bar's Close button was pressed.
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ShellTitleBar *m_titleBar;
    QPointer<QWidget> m_sidebar;
    QPointer<QWidget> m_child;
};

} // namespace vesk
