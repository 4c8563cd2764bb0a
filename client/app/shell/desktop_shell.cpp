/*
 * Builds and paints the frame around the app: a title bar with a drag area and two buttons, above
 * a row with the sidebar and the page. Minimizing and dragging start here as coroutines that
 * nobody awaits. A click on Close only travels upwards as a signal, from DesktopWindowControls
 * through ShellTitleBar to DesktopShell, and closes nothing by itself. Child widgets are created
 * without a parent and get one when a layout takes them in.
 */
#include "client/app/shell/desktop_shell.h"

#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/window/app_assets.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "client/ui/window/window_manager.h"

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace vesk {

namespace {

// Window operations started from a click run on their own; their failures have nowhere to go.
QCoro::Task<> runQuietly(std::function<QCoro::Task<>()> operation)
{
    // The callable is a by-value parameter, so it stays in this coroutine's frame until the task
    // it made has ended. A coroutine lambda reads its captures from the callable, which must not
    // go away while the task is suspended.
    try {
        co_await operation();
    } catch (...) { }
}

} // namespace

WindowButton::WindowButton(AppGlyph icon, bool isClose, QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_isClose(isClose)
{
    setFixedSize(46, 32);
    setCursor(Qt::PointingHandCursor);
    // A click on the title bar must not take the keyboard focus away from the page.
    setFocusPolicy(Qt::NoFocus);
    m_fade.setDuration(80);
    connect(&m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_background = value.value<QColor>();
        update();
    });
}

void WindowButton::setHovered(bool hovered)
{
    // A repeated call with the same state would otherwise restart the fade.
    if (m_hovered == hovered) {
        return;
    }
    m_hovered = hovered;
    const QColor on = AppPalette::color(m_isClose ? AppPalette::closeHover : AppPalette::hairline);
    // The same colour with alpha 0, not Qt::transparent: that one is transparent black, and a fade
    // from it would pass through darker tones.
    QColor off = on;
    off.setAlpha(0);
    m_fade.stop();
    // Starts from the colour shown now, so a reversed fade does not jump: if the pointer leaves at
    // alpha 100, the way back begins at 100. At alpha 0 the stored colour may still be transparent
    // black, so `off` replaces it.
    m_fade.setStartValue(m_background.alpha() == 0 ? off : m_background);
    m_fade.setEndValue(hovered ? on : off);
    m_fade.start();
    // The icon colour follows m_hovered at once, not the fade, so it needs a repaint of its own.
    update();
}

void WindowButton::enterEvent(QEnterEvent *event)
{
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void WindowButton::leaveEvent(QEvent *event)
{
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void WindowButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_background.alpha() > 0) {
        painter.fillRect(rect(), m_background);
    }
    const QColor icon = m_isClose && m_hovered ? QColor(Qt::white) : AppPalette::color(AppPalette::textSecondary);
    // In a 46 x 32 button the icon starts at x = (46 - 16) / 2 = 15 and y = (32 - 16) / 2 = 8.
    const qreal side = 16;
    paintAppGlyph(painter, m_icon, QRectF((width() - side) / 2, (height() - side) / 2, side, side), icon);
}

DesktopWindowControls::DesktopWindowControls(QWidget *parent)
    : QWidget(parent)
    , m_minimize(new WindowButton(AppGlyph::minimize, false))
    , m_close(new WindowButton(AppGlyph::close, true))
{
    m_minimize->setObjectName(QStringLiteral("title-bar-minimize"));
    m_close->setObjectName(QStringLiteral("title-bar-close"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_minimize);
    row->addWidget(m_close);
    connect(m_minimize, &QAbstractButton::clicked, this, [] { runQuietly([] { return minimizeMainWindow(); }); });
    connect(m_close, &QAbstractButton::clicked, this, &DesktopWindowControls::closeClicked);
    retranslate();
}

void DesktopWindowControls::changeEvent(QEvent *event)
{
    // ParentChange arrives when the title bar's layout adopts the controls, after the constructor
    // has already set the tooltips once without a parent.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void DesktopWindowControls::retranslate()
{
    m_minimize->setToolTip(vesk::tr(this, QStringLiteral("Minimize"), QStringLiteral("最小化")));
    m_close->setToolTip(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
}

TitleBarDragArea::TitleBarDragArea(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("title-bar-drag-area"));
    auto *row = new QHBoxLayout(this);
    setSideMargins(row, this, 12, 0, 0, 0);
    row->setSpacing(8);
    auto *icon = new QLabel;
    icon->setObjectName(QStringLiteral("title-bar-icon"));
    icon->setPixmap(appIconPixmap(16));
    icon->setFixedSize(16, 16);
    auto *title = new QLabel(QStringLiteral("Vesk"));
    title->setObjectName(QStringLiteral("title-bar-title"));
    const TextStyle style = AppTheme::dark().textStyle(TextRole::smallLabel);
    title->setFont(style.font);
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, style.color);
    title->setPalette(palette);
    // The whole area is one drag handle: its children let presses through to it.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(title, 0, Qt::AlignVCenter);
    // Takes up the spare width, which keeps icon and title together at the start of the row.
    row->addStretch(1);
}

void TitleBarDragArea::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // Taken at the press: the window manager moves the window from here on.
        runQuietly([]() -> QCoro::Task<> {
            // Without a window manager the press has no effect, but it is still accepted below.
            if (const auto manager = mainWindowManager()) {
                co_await manager->startDragging();
            }
        });
        event->accept();
        return;
    }
    // The base class ignores the event, so presses of the other buttons go on to the parent
    // widget.
    QWidget::mousePressEvent(event);
}

void TitleBarDragArea::mouseDoubleClickEvent(QMouseEvent *event)
{
    // No maximise on double-click: the window is neither resizable nor maximizable.
    event->accept();
}

ShellTitleBar::ShellTitleBar(QWidget *parent)
    : QWidget(parent)
    , m_controls(new DesktopWindowControls)
{
    setObjectName(QStringLiteral("shell-title-bar"));
    setFixedHeight(kHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The drag area takes all the width except the 92 pixels of the two buttons (2 x 46, no
    // spacing).
    row->addWidget(new TitleBarDragArea, 1);
    row->addWidget(m_controls, 0, Qt::AlignTop);
    connect(m_controls, &DesktopWindowControls::closeClicked, this, &ShellTitleBar::closeClicked);
}

void ShellTitleBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::titleBar));
    // Drawn after the fill, on the bottom row: y = 31 at a height of 32. The buttons are just as
    // high and paint later, so a hovered one covers its part of the line.
    painter.fillRect(QRect(0, height() - 1, width(), 1), AppPalette::color(AppPalette::hairline));
}

DesktopShell::DesktopShell(QWidget *sidebar, QWidget *child, QWidget *parent)
    : QWidget(parent)
    , m_titleBar(new ShellTitleBar)
    , m_sidebar(sidebar)
    , m_child(child)
{
    setObjectName(QStringLiteral("desktop-shell"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_titleBar);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Either widget may be null; its place in the row is then left out.
    if (sidebar) {
        row->addWidget(sidebar);
    }
    if (child) {
        row->addWidget(child, 1);
    }
    // The row belongs to no widget until this call, which makes the shell the parent of the
    // sidebar and the page. The stretch gives the row all the height below the title bar.
    column->addLayout(row, 1);
    connect(m_titleBar, &ShellTitleBar::closeClicked, this, &DesktopShell::closeRequested);
}

void DesktopShell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Children paint over this, so the canvas shows wherever they leave their background
    // unpainted.
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

} // namespace vesk
