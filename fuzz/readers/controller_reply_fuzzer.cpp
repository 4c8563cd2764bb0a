// Feeds arbitrary bytes to the readers of the proxy core's controller replies: the body as the controller client
// decodes it and as the connection list reads it, and each line as the live traffic stream reads it. Only the app's
// own errors may come out; nothing may crash, overflow or leak.

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/features/connections/connection.h"
#include "client/shared/json_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (const auto body = vesk::tryParseJsonText(text); body && body->is_object()) {
        (void)body->dump(-1, ' ', false, vesk::Json::error_handler_t::replace);
        static const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
        try {
            (void)vesk::ConnectionsSnapshot::fromJson(*body, now);
        } catch (const vesk::AppException &) { }
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const auto line = vesk::tryParseJsonText(text.substr(start, end - start));
        if (line && line->is_object()) {
            try {
                const vesk::TrafficStats sample = vesk::TrafficStats::fromJson(*line);
                (void)sample;
            } catch (const vesk::AppException &) { }
        }
        start = end + 1;
    }
    return 0;
}
