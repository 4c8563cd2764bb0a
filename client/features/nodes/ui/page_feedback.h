#pragma once

#include "client/ui/components/dialog_card.h"

#include <QString>
#include <QWidget>

#include "client/ui/components/snack_bar.h"

#include <QCoro/QCoroTask>

namespace vesk {

class OverlayLayer;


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

// What the message of an added or refreshed subscription adds when links of its download were left out: how
// many, and why the first one was ("" when none was).
QString leftOutLinksNote(const QWidget *context, int count, const QString &firstReason);


} // namespace vesk
