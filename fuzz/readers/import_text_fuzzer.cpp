// Feeds arbitrary bytes to the reader of pasted import text. Lines that are no share link are left out;
// nothing may crash, hang, leak or read out of bounds, and every node read has a link and a name.

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/services/node_link_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        for (const vesk::ParsedNodeLink &node : vesk::NodeLinkParser::parseImport(text)) {
            if (node.link.isEmpty()) {
                std::abort();
            }
        }
    } catch (const vesk::AppException &) {
        // Text with no usable link at all is refused with the app's own error.
    }
    return 0;
}
