// Feeds arbitrary bytes to the reader of downloaded subscription payloads (the makers' JSON node list,
// base64 or plain link lists). Only the app's own errors may come out; nothing may crash, hang or leak.

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/services/subscription_payload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        for (const vesk::ParsedNodeLink &node : vesk::parseSubscriptionPayload(text)) {
            if (node.link.isEmpty()) {
                std::abort();
            }
        }
    } catch (const vesk::AppException &) { }
    return 0;
}
