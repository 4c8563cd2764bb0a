// Feeds arbitrary bytes to the reply stages of the makers' API client: the first two bytes choose the
// status, the rest is a body marked as JSON. Every outcome is a payload or an ApiException; a payload is
// also read as the update check's offer, which only the app's own errors may refuse.

#include "client/core/api/api_exception.h"
#include "client/core/api/api_reply.h"
#include "client/core/errors/app_exception.h"
#include "client/features/updates/update_info.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    vesk::api_detail::ApiTransportResult result;
    result.status = 100 + (data[0] | (data[1] << 8)) % 500;
    if (*result.status >= 500) {
        result.failure = vesk::api_detail::ApiTransportResult::Failure::badStatus;
    }
    const QByteArray body(reinterpret_cast<const char *>(data + 2), static_cast<qsizetype>(size - 2));
    vesk::api_detail::decodeBody(result, QByteArrayLiteral("application/json; charset=utf-8"), body);
    try {
        const vesk::Json payload = vesk::api_detail::settle(result, [] {});
        try {
            (void)vesk::UpdateInfo::fromJson(payload, QStringLiteral("1.4.0"), vesk::PackageFormat::linuxAppImage);
        } catch (const vesk::AppException &) { }
        for (auto wanted : { vesk::ApiPayloadType::map, vesk::ApiPayloadType::list, vesk::ApiPayloadType::text,
                 vesk::ApiPayloadType::mapOrNull, vesk::ApiPayloadType::any }) {
            try {
                (void)vesk::api_detail::checkPayloadType(payload, wanted);
            } catch (const vesk::ApiException &) { }
        }
    } catch (const vesk::ApiException &) { }
    return 0;
}
