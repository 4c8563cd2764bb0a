/*
 * Supplies the default probe URLs and moves a stored HTTP default to HTTPS, while a URL the user
 * chose passes through unchanged.
 */
#include "client/core/mihomo/node_probe_url.h"

namespace vesk {

QString defaultNodeProbeUrl()
{
    return QStringLiteral("https://www.gstatic.com/generate_204");
}

QString previousDefaultNodeProbeUrl()
{
    return QStringLiteral("http://www.gstatic.com/generate_204");
}

QString migrateDefaultNodeProbeUrl(const std::optional<QString> &url)
{
    if (!url || *url == previousDefaultNodeProbeUrl()) {
        return defaultNodeProbeUrl();
    }
    return *url;
}

} // namespace vesk
