#pragma once

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

namespace vesk {

class OverlayLayer;

// The transient snack bar of a window ("snack-bar"): one at a time at the bottom centre, without an action
// button, gone after four seconds. Showing another replaces the text. GUI thread only.
void showSnackBar(QWidget *context, const QString &text);
void hideSnackBar(QWidget *context);
// The text of the window's snack bar while one is shown, else empty.
QString currentSnackBarText(QWidget *context);

// A darkening in-window dialog layer ("barrier" 0x99000000) over the window of `context`, holding `content`
// centred at most `maxSize`; Escape and a click on the barrier close it. The layer owns the content.
OverlayLayer *openDialogLayer(QWidget *context, QWidget *content, QSize maxSize);

// Completes once `layer` is gone (dismissed and deleted, or destroyed with its window). Resumes from the
// event loop, never inside the layer's destruction.
QCoro::Task<> layerClosed(OverlayLayer *layer);

// Asks a yes/no question ("<key>-dialog" with "<key>-cancel" and "<key>-confirm"): true only through the
// confirming button (red: a destructive action); Cancel, Escape or a click outside answer false.
QCoro::Task<bool> confirmDestructive(
    QWidget *context, const QString &key, const QString &title, const QString &body, const QString &confirmLabel);

// A dialog card: the surface colour, radius 12, a hairline border.
class DialogCard : public QWidget {
    Q_OBJECT
public:
    explicit DialogCard(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace vesk
