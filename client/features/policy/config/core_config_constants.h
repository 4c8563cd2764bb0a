#pragma once

#include <QString>
#include <QStringList>

// Fixed outside endpoints and data written into the proxy core's configuration. Kept in one place so
// that a change of provider is one edit; their roles are fixed by the configuration itself.
namespace vesk::core_config {

// Outbound names the configuration reserves for itself.
inline QString proxyGroupName()
{
    return QStringLiteral("Proxy");
}
inline QString autoGroupName()
{
    return QStringLiteral("Auto");
}
inline QString fallbackGroupName()
{
    return QStringLiteral("Fallback");
}
inline QString directName()
{
    return QStringLiteral("DIRECT");
}
inline QString rejectName()
{
    return QStringLiteral("REJECT");
}

// DNS over HTTPS reached through the group "Proxy": two public resolvers by IPv4 address.
const QStringList &remoteResolvers();
// DNS over HTTPS operated in mainland China, by host name, reached directly.
const QStringList &domesticResolvers();
// Plain DNS in mainland China, by IPv4 address, used to resolve the resolvers' own names.
const QStringList &bootstrapResolvers();
// The local login endpoint of a widely used desktop messaging client: it must keep resolving to its
// real loopback address, so it is never given a fake address.
QString messagingLoginHost();
// The Viber service's domain suffix, always resolved remotely ("+." form).
QString viberDomainSuffix();

// The Telegram service's published data: six domain suffixes, nine IPv4 and five IPv6 ranges.
const QStringList &telegramDomains();
const QStringList &telegramIpv4Ranges();
const QStringList &telegramIpv6Ranges();

} // namespace vesk::core_config
