/*
 * Holds the resolver addresses, host names and network ranges that go into the core's
 * configuration. The lists are function-local statics, built on the first call and returned by
 * reference, so callers may keep the reference while the program runs.
 */
#include "client/features/policy/config/core_config_constants.h"

namespace vesk::core_config {

const QStringList &remoteResolvers()
{
    // The part after "#" names the outbound that carries the query. It must match
    // proxyGroupName(), so renaming that group means changing these strings too.
    static const QStringList list { QStringLiteral("https://1.1.1.1/dns-query#Proxy"),
        QStringLiteral("https://8.8.8.8/dns-query#Proxy") };
    return list;
}

const QStringList &domesticResolvers()
{
    // "#DIRECT" must likewise match directName().
    static const QStringList list { QStringLiteral("https://dns.alidns.com/dns-query#DIRECT"),
        QStringLiteral("https://doh.pub/dns-query#DIRECT") };
    return list;
}

const QStringList &bootstrapResolvers()
{
    // These have to be bare addresses: a host name here would itself need a resolver first.
    static const QStringList list { QStringLiteral("223.5.5.5"), QStringLiteral("119.29.29.29") };
    return list;
}

QString messagingLoginHost()
{
    return QStringLiteral("localhost.ptlogin2.qq.com");
}

QString viberDomainSuffix()
{
    return QStringLiteral("+.viber.com");
}

const QStringList &telegramDomains()
{
    static const QStringList list { QStringLiteral("telegram.org"), QStringLiteral("telegram.me"),
        QStringLiteral("t.me"), QStringLiteral("tdesktop.com"), QStringLiteral("telegra.ph"),
        QStringLiteral("telesco.pe") };
    return list;
}

const QStringList &telegramIpv4Ranges()
{
    static const QStringList list { QStringLiteral("91.105.192.0/23"), QStringLiteral("91.108.4.0/22"),
        QStringLiteral("91.108.8.0/22"), QStringLiteral("91.108.12.0/22"), QStringLiteral("91.108.16.0/22"),
        QStringLiteral("91.108.20.0/22"), QStringLiteral("91.108.56.0/22"), QStringLiteral("149.154.160.0/20"),
        QStringLiteral("185.76.151.0/24") };
    return list;
}

const QStringList &telegramIpv6Ranges()
{
    static const QStringList list { QStringLiteral("2001:67c:4e8::/48"), QStringLiteral("2001:b28:f23c::/48"),
        QStringLiteral("2001:b28:f23d::/48"), QStringLiteral("2001:b28:f23f::/48"), QStringLiteral("2a0a:f280::/32") };
    return list;
}

} // namespace vesk::core_config
