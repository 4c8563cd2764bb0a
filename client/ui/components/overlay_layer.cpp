#include "client/ui/components/overlay_layer.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWindow>

#include <algorithm>

namespace vesk {

namespace {

// Whether Tab may move the focus to `widget`: shown, enabled and taking the focus from the keyboard itself.
bool tabbable(const QWidget *widget)
{
    return widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)
        && !widget->focusProxy();
}

bool isTextField(const QWidget *widget)
{
    if (const auto *combo = qobject_cast<const QComboBox *>(widget)) {
        return combo->isEditable();
    }
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)
        || qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget);
}

} // namespace

OverlayLayer::OverlayLayer(QWidget *anyWidgetInWindow, const QColor &barrier)
    : QWidget(anyWidgetInWindow->window())
    , m_barrier(barrier)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    // The layer holds the focus only while a menu is open; its content shows where the focus is.
    setProperty("focusRing", false);
    m_focusBefore = QApplication::focusWidget();
    QWidget *window = parentWidget();
    window->installEventFilter(this);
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
    if (QWidget *first = firstField(content)) {
        first->setFocus(Qt::PopupFocusReason);
    }
}

QWidget *OverlayLayer::firstField(QWidget *content)
{
    if (!content) {
        return nullptr;
    }
    QWidget *firstControl = nullptr;
    // The focus chain is the Tab order; it is a ring through the whole window.
    for (QWidget *widget = content->nextInFocusChain(); widget && widget != content;
         widget = widget->nextInFocusChain()) {
        if (!content->isAncestorOf(widget) || !tabbable(widget)) {
            continue;
        }
        if (isTextField(widget)) {
            return widget;
        }
        if (!firstControl) {
            firstControl = widget;
        }
    }
    return firstControl;
}

void OverlayLayer::dismiss()
{
    if (m_dismissed) {
        return;
    }
    m_dismissed = true;
    // Back to the control the layer was opened from, before hiding moves the focus somewhere else.
    if (m_focusBefore && !isAncestorOf(m_focusBefore) && m_focusBefore->isVisible()
        && (hasFocus() || isAncestorOf(QApplication::focusWidget()))) {
        m_focusBefore->setFocus(Qt::OtherFocusReason);
    }
    hide();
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

bool OverlayLayer::focusNextPrevChild(bool next)
{
    // Tab stays inside the layer: the page beneath is out of reach while a dialog or menu is up.
    QWidget *from = QApplication::focusWidget();
    if (!from || (from != this && !isAncestorOf(from))) {
        from = this;
    }
    for (QWidget *widget = next ? from->nextInFocusChain() : from->previousInFocusChain(); widget && widget != from;
         widget = next ? widget->nextInFocusChain() : widget->previousInFocusChain()) {
        if (widget != this && isAncestorOf(widget) && tabbable(widget)) {
            widget->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return true;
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
    const int available = qMax(0, width() - 2 * m_centeredMargin);
    // A dialog is never narrower or lower than its content needs (long labels, buttons side by side), as far as
    // the window allows: past its usual size rather than cutting a text.
    const QSize least = m_centered->minimumSizeHint();
    const int w = qMin(qMax(m_centeredMax.width(), least.width()), available);
    const int wanted
        = m_centered->hasHeightForWidth() ? m_centered->heightForWidth(w) : m_centered->sizeHint().height();
    const int h = std::min({ qMax(m_centeredMax.height(), least.height()), qMax(0, height() - 2 * m_centeredMargin),
        wanted });
    m_centered->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

} // namespace vesk
