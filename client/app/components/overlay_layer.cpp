/*
 * Lays a layer over a whole window, with an optional coloured barrier and content on top, and
 * takes it away on Escape or on a press outside the content. The constructor sizes and shows the
 * layer; centerContent stores a widget with its limits, and a window resize or a child's layout
 * request places it again from those stored values. Both ways out meet in dismiss, which acts once
 * and deletes the layer later.
 */
#include "client/app/components/overlay_layer.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>

namespace vesk {

OverlayLayer::OverlayLayer(QWidget *anyWidgetInWindow, const QColor &barrier)
    : QWidget(anyWidgetInWindow->window())
    , m_barrier(barrier)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    QWidget *window = parentWidget();
    // A child gets no event when its parent is resized, so the layer watches the window and
    // follows it in eventFilter.
    window->installEventFilter(this);
    // The handle is null until the window has a native window; screen changes then go unreported.
    if (QWindow *handle = window->windowHandle()) {
        connect(handle, &QWindow::screenChanged, this, [this] { emit windowMetricsChanged(); });
    }
    followWindow();
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
}

void OverlayLayer::addContent(QWidget *content)
{
    // setParent hides the widget and hands its ownership to the layer, hence the show() below.
    content->setParent(this);
    m_contents.append(content);
    content->show();
}

void OverlayLayer::centerContent(QWidget *content, QSize maxSize, int margin)
{
    addContent(content);
    m_centered = content;
    m_centeredMax = maxSize;
    m_centeredMargin = margin;
    placeCentered();
}

void OverlayLayer::dismiss()
{
    if (m_dismissed) {
        return;
    }
    m_dismissed = true;
    hide();
    // Sent while the layer still exists. Deletion is deferred because dismiss runs inside the
    // layer's own mouse and key handlers.
    emit dismissed();
    deleteLater();
}

bool OverlayLayer::event(QEvent *event)
{
    // A child's size hint changed (a dialog grew a preview or lost one): the centred dialog is placed again
    // instead of keeping the size it had when it opened.
    if (event->type() == QEvent::LayoutRequest) {
        placeCentered();
    }
    return QWidget::event(event);
}

bool OverlayLayer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        followWindow();
        emit windowMetricsChanged();
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayLayer::paintEvent(QPaintEvent *)
{
    if (m_barrier.alpha() == 0) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), m_barrier);
}

void OverlayLayer::mousePressEvent(QMouseEvent *event)
{
    // Presses that content widgets do not take travel up to the layer; only those outside every content
    // widget dismiss it.
    const QPoint pos = event->position().toPoint();
    for (const auto &content : std::as_const(m_contents)) {
        if (content && content->isVisible() && content->geometry().contains(pos)) {
            event->accept();
            return;
        }
    }
    event->accept();
    dismiss();
}

void OverlayLayer::keyPressEvent(QKeyEvent *event)
{
    if (m_dismissOnEscape && event->key() == Qt::Key_Escape) {
        event->accept();
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void OverlayLayer::followWindow()
{
    setGeometry(parentWidget()->rect());
    placeCentered();
}

void OverlayLayer::placeCentered()
{
    if (!m_centered) {
        return;
    }
    // With a margin of 24 and a maximum width of 560, a layer 800 wide leaves 752, so w is 560 and
    // x is 120; at 500 wide, w is 452 and x is 24.
    const int available = qMax(0, width() - 2 * m_centeredMargin);
    const int w = qMin(m_centeredMax.width(), available);
    const int wanted
        = m_centered->hasHeightForWidth() ? m_centered->heightForWidth(w) : m_centered->sizeHint().height();
    const int h = std::min({ m_centeredMax.height(), qMax(0, height() - 2 * m_centeredMargin), wanted });
    m_centered->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

} // namespace vesk
