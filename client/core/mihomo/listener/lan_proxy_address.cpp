/*
 * Finds the LAN addresses of this computer that a listener could use, and tests whether an address
 * and port can be bound. The platform's listing is first turned into plain names and texts, so the
 * choice in fromInterfaces works on data alone and does not ask the system. Errors of the binding
 * test are raised inside a coroutine and reach the caller when it awaits the task.
 */
#include "client/core/mihomo/listener/lan_proxy_address.h"

#include "client/core/mihomo/listener/proxy_listener_settings.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>

namespace vesk {
namespace {

bool isSkippedInterface(const QString &name)
{
    // The "$" belongs to the "lo" branch alone: "lo0" is skipped, but "Local Area Connection" is
    // not. The other names match as prefixes, so "tun0" is skipped too.
    static const QRegularExpression skipped(
        QStringLiteral("^(lo\\d*$|utun|tun|tap|wintun|vesk)"), QRegularExpression::CaseInsensitiveOption);
    return skipped.match(name).hasMatch();
}

std::vector<InterfaceAddresses> platformInterfaces()
{
    std::vector<InterfaceAddresses> listing;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        InterfaceAddresses entry { interface.humanReadableName(), {} };
        for (const QNetworkAddressEntry &address : interface.addressEntries()) {
            const QHostAddress ip = address.ip();
            if (ip.isLoopback() || ip.isLinkLocal()) {
                continue;
            }
            entry.addresses.append(ip.toString());
        }
        listing.push_back(std::move(entry));
    }
    return listing;
}

SocketBindError bindError(const QString &address, int port, const QString &reason, QAbstractSocket::SocketError code)
{
    return SocketBindError(QStringLiteral("Cannot bind %1 port %2: %3").arg(address).arg(port).arg(reason), code);
}

} // namespace

QCoro::Task<std::vector<LanProxyAddress>> LanProxyAddress::load()
{
    co_return fromInterfaces(platformInterfaces());
}

std::vector<LanProxyAddress> LanProxyAddress::fromInterfaces(const std::vector<InterfaceAddresses> &interfaces)
{
    std::vector<LanProxyAddress> found;
    QSet<QString> taken;
    for (const InterfaceAddresses &interface : interfaces) {
        if (isSkippedInterface(interface.name)) {
            continue;
        }
        for (const QString &address : interface.addresses) {
            // An address is marked as taken only when it is accepted, so one seen on a skipped
            // interface can still be offered by a later one.
            if (!ProxyListenerSettings::isLanAddress(address) || taken.contains(address)) {
                continue;
            }
            taken.insert(address);
            found.push_back({ address, interface.name });
        }
    }
    std::sort(found.begin(), found.end(),
        [](const LanProxyAddress &a, const LanProxyAddress &b) { return a.address < b.address; });
    return found;
}

QCoro::Task<> LanProxyAddress::checkBinding(QString address, int port)
{
    const QHostAddress host(address);
    // QHostAddress does not resolve names, so a host name ends up here as well as malformed text.
    if (host.isNull()) {
        throw bindError(
            address, port, QStringLiteral("not an IP address"), QAbstractSocket::UnsupportedSocketOperationError);
    }
    // Must come before the casts to quint16, which would turn 65537 into port 1. Port 0 passes and
    // lets the system choose a port.
    if (port < 0 || port > 65535) {
        throw bindError(
            address, port, QStringLiteral("not a port number"), QAbstractSocket::UnsupportedSocketOperationError);
    }
    QTcpServer tcp;
    if (!tcp.listen(host, static_cast<quint16>(port))) {
        throw bindError(address, port, tcp.errorString(), tcp.serverError());
    }
    QUdpSocket udp;
    if (!udp.bind(host, static_cast<quint16>(port), QAbstractSocket::ReuseAddressHint)) {
        const SocketBindError error = bindError(address, port, udp.errorString(), udp.error());
        tcp.close();
        throw error;
    }
    udp.setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    udp.close();
    tcp.close();
    co_return;
}

} // namespace vesk
