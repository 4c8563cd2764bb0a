/*
 * Hands the text to the service's own parser and turns the outcome into a list of subnets or a
 * localized FormatError.
 */
#include "client/features/sharing/services/sharing_networks.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/shared/json.h"
#include "sharing-service/lan_subnets.h"

namespace vesk::network_sharing {

QStringList parseSharingNetworks(const QString &text)
{
    const std::string bytes = toUtf8(text);
    const sharing::LanSubnetParse parsed = sharing::parseLanSubnets(bytes);
    // Each error case throws, so one bad entry rejects the whole text. There is no default: a new
    // error value needs its own case, or it would pass as success.
    switch (parsed.error) {
    case sharing::LanSubnetError::None:
        break;
    case sharing::LanSubnetError::Count:
        throw FormatError(
            AppI18n::pickCurrent(QStringLiteral("Enter the allowed LAN subnets, for example 192.168.8.0/24"),
                QStringLiteral("请填写允许访问的局域网网段，例如 192.168.8.0/24")));
    case sharing::LanSubnetError::Invalid:
        throw FormatError(
            AppI18n::pickCurrent(QStringLiteral("Invalid LAN subnet"), QStringLiteral("局域网网段格式无效")));
    case sharing::LanSubnetError::NotPrivate:
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral("Only private LAN subnets are allowed"), QStringLiteral("仅支持私有局域网网段")));
    }
    QStringList subnets;
    for (const sharing::LanSubnet &subnet : parsed.subnets) {
        subnets << fromUtf8(subnet.written);
    }
    return subnets;
}

} // namespace vesk::network_sharing
