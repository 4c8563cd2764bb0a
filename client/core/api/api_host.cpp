/*
 * Picks the API base address from three sources in turn, taking the first that is not empty once
 * cleaned.
 */
#include "client/core/api/api_host.h"

#include "client/core/storage/box.h"
#include "client/shared/json.h"

namespace vesk {

namespace {

QString withoutTrailingSlash(QString text)
{
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    return text;
}

} // namespace

QString makersApiBaseUrl(const Box *settings)
{
    // A value of only spaces or slashes cleans to nothing and counts as unset.
    const QString override = withoutTrailingSlash(QString::fromUtf8(qgetenv("VESK_API_BASE_URL")));
    if (!override.isEmpty()) {
        return override;
    }
    if (settings) {
        const std::optional<Json> stored = settings->get(QStringLiteral("api_base_url"));
        if (stored && stored->is_string()) {
            const QString text = withoutTrailingSlash(fromUtf8(stored->get_ref<const std::string &>()));
            if (!text.isEmpty()) {
                return text;
            }
        }
    }
    return withoutTrailingSlash(QStringLiteral(VESK_API_BASE_URL));
}

} // namespace vesk
