#pragma once

#include "client/features/nodes/services/node_link_parser.h"

#include <QString>

#include <vector>

namespace vesk {

// Reads the body of a subscription download into link summaries, in payload order: the makers'
// JSON node list (with IP type, risk score and IP source per node), base64 of link lines
// (standard or URL-safe, padded or not), or plain link lines. Links that cannot be used are left
// out (counted, with the first one's reason, in `leftOut` when given). Throws FormatError "Unsupported
// subscription response" for other JSON objects, or the JSON parser's error for a body that begins with "{"
// but is no JSON; never fails for the other forms. Pure; any thread.
std::vector<ParsedNodeLink> parseSubscriptionPayload(const QString &text, LeftOutLinks *leftOut = nullptr);

} // namespace vesk
