#pragma once

#include "client/ui/components/qr_code_view.h"

#include "client/features/nodes/models/node.h"

#include <QImage>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace vesk {

// Puts the nodes' links, as stored, one per line on the clipboard and says so in a snack bar. A blank link
// anywhere makes the whole copy a silent no-op, as does an empty list. Never fails.
void copyNodeLinks(QWidget *context, const std::vector<Node> &nodes);

// The QR modules of `text` (UTF-8 bytes, byte mode, level L, smallest version), row by row; none when the
// text does not fit version 40 or cannot be encoded.
std::optional<std::vector<std::vector<bool>>> nodeLinkQrModules(const QString &text);

// The 300 x 300 white square of the QR dialog ("node-share-qr"): the code inside a 20 px margin, or the
// too-long text when there is no code.
class NodeLinkQrView : public QrCodeView {
    Q_OBJECT
public:
    explicit NodeLinkQrView(const QString &link, QWidget *parent = nullptr);
};

// Opens the QR dialog of one node ("node-qr-dialog": "node-qr-copy" keeps it open, "node-qr-close" closes
// it) and completes when it is closed.
QCoro::Task<> showNodeLinkQr(QWidget *context, Node node);

} // namespace vesk
