#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/models/node_parameter_field.h"
#include "client/shared/json.h"

#include <QString>

#include <optional>

namespace vesk {

// Messages of a node parameter form by option key, in field order.
using NodeFormErrors = NodeFormValues;

// Connects a node's share link with the node parameter form: fills the form from a link, checks
// the form field by field and across fields, and writes the share link of the result. The links
// it writes read back (summary and core proxy entry) to what the form holds: every option travels
// as a link parameter named by its key. Stateless; static members only; any thread.
class NodeParameterCodec {
public:
    NodeParameterCodec() = delete;

    // The form texts of every field of `protocol` ("name" included): the values of the node's core
    // proxy entry, else each field's initial text. Throws the errors of reading the node's link.
    static NodeFormValues values(NodeProtocol protocol, const std::optional<Node> &node);
    // The message of every field whose text is invalid, then the rules between fields; empty when
    // the form is valid.
    static NodeFormErrors errors(NodeProtocol protocol, const NodeFormValues &form);
    // The share link of the form: a new node's without `node`, else the replacement of that node's
    // link (options of the old link that the form does not know are kept). A form unchanged but
    // for its name gives the stored link as it is. Throws FormatError "<key>: <message>" for the
    // first invalid field, or when a server holding ":" is no IPv6 address; the errors of reading
    // the node's link pass through.
    static QString build(NodeProtocol protocol, const NodeFormValues &form, const std::optional<Node> &node);
    // The parameters an existing link carries: the query of a URI-form link, the JSON object of a
    // vmess link, the query inside an ssr link. Throws FormatError when the link does not decode.
    static Json linkOptions(const QString &link);
    // base64url of the text's UTF-8 bytes without "=" padding.
    static QString base64(const QString &text);
};

} // namespace vesk
