/*
 * Shares nodes by their links, either by copying a list of links to the clipboard or by showing
 * one link as a QR code in a dialog. The dialog's copy button goes back through the copy function
 * with a single node, so both ways apply the same checks and message. The dialog coroutine
 * finishes after its layer has closed.
 */
#include "client/features/nodes/ui/node_link_actions.h"

#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>


namespace vesk {

void copyNodeLinks(QWidget *context, const std::vector<Node> &nodes)
{
    if (nodes.empty()) {
        return;
    }
    QStringList links;
    for (const Node &node : nodes) {
        // One blank link calls off the whole copy: with three nodes and one blank, the clipboard
        // keeps its old content and no message appears. The trimmed form serves the test alone;
        // the link is copied as it is.
        if (node.link.trimmed().isEmpty()) {
            return;
        }
        links << node.link;
    }
    QGuiApplication::clipboard()->setText(links.join(QLatin1Char('\n')));
    if (context && context->isVisible()) {
        showSnackBar(context,
            vesk::tr(context, QStringLiteral("Copied"), QStringLiteral("已复制")) + QLatin1Char(' ')
                + QString::number(nodes.size()) + QLatin1Char(' ')
                + trCount(context, qint64(nodes.size()), QStringLiteral("node link"), QStringLiteral("node links"),
                    QStringLiteral("个节点链接")));
    }
}

// Uses the same error correction level as NodeLinkQrView, so the modules given here match the
// level that view asks for.
std::optional<std::vector<std::vector<bool>>> nodeLinkQrModules(const QString &text)
{
    return qrModules(text, QrErrorLevel::low);
}

NodeLinkQrView::NodeLinkQrView(const QString &link, QWidget *parent)
    : QrCodeView(link, QrErrorLevel::low, 20, parent)
{
    setObjectName(QStringLiteral("node-share-qr"));
}

// The node is taken by value because the coroutine outlives the call that starts it. `context` is
// not touched after the wait begins.
QCoro::Task<> showNodeLinkQr(QWidget *context, Node node)
{
    if (!context) {
        co_return;
    }
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    scope->setObjectName(QStringLiteral("node-qr-dialog"));
    auto *card = new DialogCard;
    scope->setContent(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *title = new QLabel(node.name);
    title->setObjectName(QStringLiteral("node-qr-title"));
    title->setWordWrap(true);
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
    title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; color: #E8EDF5;"));
    column->addWidget(title);
    auto *qr = new NodeLinkQrView(node.link);
    column->addWidget(qr, 0, Qt::AlignHCenter);
    auto *caption = new QLabel(
        vesk::tr(context, QStringLiteral("Scan with Vesk to add this node"), QStringLiteral("使用 Vesk 扫码添加节点")));
    caption->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    caption->setAlignment(Qt::AlignHCenter);
    column->addWidget(caption);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *copy = new QPushButton(vesk::tr(context, QStringLiteral("Copy link"), QStringLiteral("复制链接")));
    copy->setObjectName(QStringLiteral("node-qr-copy"));
    copy->setProperty("variant", QStringLiteral("outlined"));
    auto *close = new QPushButton(vesk::tr(context, QStringLiteral("Close"), QStringLiteral("关闭")));
    close->setObjectName(QStringLiteral("node-qr-close"));
    buttons->addWidget(copy);
    buttons->addWidget(close);
    column->addLayout(buttons);

    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(368, 470));
    // The card is the connection's context object, so the connection ends with it and the lambda
    // cannot run on a deleted card. The lambda holds its own copy of the node.
    QObject::connect(copy, &QPushButton::clicked, card, [card, node] { copyNodeLinks(card, { node }); });
    QObject::connect(close, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

} // namespace vesk
