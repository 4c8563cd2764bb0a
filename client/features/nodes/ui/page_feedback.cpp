/*
 * Opens dialogs in a layer over the window and lets coroutines wait for their end.
 * confirmDestructive() builds the card, hands it to openDialogLayer() and suspends in
 * layerClosed() until the layer has been destroyed, then returns the answer the buttons left
 * behind. However the layer goes away, its destruction is the one event that ends the wait.
 * leftOutLinksNote() stands apart and only formats a message.
 */
#include "client/features/nodes/ui/page_feedback.h"

#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace vesk {

namespace {

} // namespace

namespace {

// Outlives the layer it watches, so the awaiting coroutine has a live sender to hear from.
class ClosedSignal : public QObject {
    Q_OBJECT
signals:
    void closed();
};

} // namespace

// A null layer completes at once. The watcher lives in the coroutine's frame, and the queued
// connection delivers closed() through the event loop; a direct one would resume the caller while
// the layer is still being destroyed.
QCoro::Task<> layerClosed(OverlayLayer *layer)
{
    if (!layer) {
        co_return;
    }
    std::unique_ptr<ClosedSignal> watcher = std::make_unique<ClosedSignal>();
    QObject::connect(layer, &QObject::destroyed, watcher.get(), &ClosedSignal::closed, Qt::QueuedConnection);
    co_await qCoro(watcher.get(), &ClosedSignal::closed);
}

OverlayLayer *openDialogLayer(QWidget *context, QWidget *content, QSize maxSize)
{
    auto *layer = new OverlayLayer(context, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);
    // The layer belongs to the window, above the page: the dialog reads in the page's direction.
    content->setLayoutDirection(context->layoutDirection());
    layer->centerContent(content, maxSize, 24);
    return layer;
}

// A null context answers false without showing anything. The texts come in as references and are
// read only before the co_await; code added after it must not use them, as the caller's strings
// may be gone by then.
QCoro::Task<bool> confirmDestructive(
    QWidget *context, const QString &key, const QString &title, const QString &body, const QString &confirmLabel)
{
    if (!context) {
        co_return false;
    }
    // The card is placed in the window's layer, outside the context's own widgets, so the
    // context's locale scope is carried over by wrapping the card in a copy.
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *card = new DialogCard;
    scope->setContent(card);
    scope->setObjectName(key + QStringLiteral("-dialog"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *heading = new QLabel(title);
    heading->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    auto *text = new QLabel(body);
    text->setObjectName(key + QStringLiteral("-body"));
    text->setWordWrap(true);
    column->addWidget(heading);
    column->addWidget(text);
    column->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消")));
    cancel->setObjectName(key + QStringLiteral("-cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    auto *confirm = new QPushButton(confirmLabel);
    confirm->setObjectName(key + QStringLiteral("-confirm"));
    confirm->setStyleSheet(QStringLiteral("QPushButton { background: #EF4444; color: white; }"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);

    // A guarded pointer, since the window can take the layer with it while the coroutine is
    // suspended.
    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(420, 200));
    // Starts as false and is set in one place, the confirm handler, so every other way of closing
    // reads as a no. Sharing it keeps the value valid for both the handler and the coroutine.
    auto answer = std::make_shared<bool>(false);
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    QObject::connect(confirm, &QPushButton::clicked, layer, [answer, layer] {
        *answer = true;
        layer->dismiss();
    });
    co_await layerClosed(layer.data());
    co_return *answer;
}

QString leftOutLinksNote(const QWidget *context, int count, const QString &firstReason)
{
    if (count <= 0) {
        return QString();
    }
    // Both values go into one arg() call, which replaces them in a single pass, so a "%1" inside
    // the reason text is left as it is.
    return vesk::tr(context, QStringLiteral("Links left out: %1. First reason: %2"),
        QStringLiteral("未导入的链接：%1 条。首个原因：%2"))
        .arg(QString::number(count), firstReason);
}

} // namespace vesk

#include "page_feedback.moc"
