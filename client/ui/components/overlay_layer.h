#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QWidget>

namespace vesk {

// One entry of a window's top overlay: a full-window layer above every page and dialog of the window
// (menus, in-window dialogs). It follows the window's size, paints its barrier colour (transparent for
// menus), and dismisses itself when a click lands outside its content widgets. Dismissing hides the
// layer, emits dismissed() once and deletes it later. While it is up, Tab and Shift+Tab move the focus
// among its content only; the first field of a centred dialog takes the focus when it opens, and the
// control that had the focus before gets it back when the layer goes. GUI thread only.
class OverlayLayer : public QWidget {
    Q_OBJECT
public:
    // The layer becomes a child of `anyWidgetInWindow->window()` and is shown on top at once.
    explicit OverlayLayer(QWidget *anyWidgetInWindow, const QColor &barrier = Qt::transparent);

    // Adds a content widget (reparented to the layer); clicks inside it never dismiss the layer.
    void addContent(QWidget *content);

    // Keeps `content` centred, at most `maxSize` (or its minimum size where that is larger, so that no text is
    // cut) and at least `margin` from the window's edges; its height follows its height-for-width when it has
    // one, else its size hint, also when that changes later. Focuses its first field.
    void centerContent(QWidget *content, QSize maxSize, int margin);

    // The control of `content` a dialog opens with: its first text field in Tab order, else its first
    // control that takes the focus from Tab, else nullptr.
    static QWidget *firstField(QWidget *content);

    // Escape dismisses the layer (dialogs); off by default (menus).
    void setDismissOnEscape(bool on) { m_dismissOnEscape = on; }

    bool isDismissed() const { return m_dismissed; }

public slots:
    void dismiss();

signals:
    void dismissed();
    // The window changed its size or moved to another screen.
    void windowMetricsChanged();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void followWindow();
    void placeCentered();

    QColor m_barrier;
    QList<QPointer<QWidget>> m_contents;
    QPointer<QWidget> m_centered;
    QSize m_centeredMax;
    int m_centeredMargin = 0;
    bool m_dismissOnEscape = false;
    bool m_dismissed = false;
    QPointer<QWidget> m_focusBefore;
};

} // namespace vesk
