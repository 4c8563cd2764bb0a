#include "client/core/mihomo/listener/lan_proxy_address.h"
#include "client/core/mihomo/listener/proxy_listener_settings.h"
#include "tests/support/run_task.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

TEST(LanProxyAddress, ChoosesLanAddressesOfRealAdapters)
{
    const std::vector<InterfaceAddresses> listing {
        { u"Wi-Fi"_s, { u"192.168.1.9"_s, u"fe80::1"_s, u"2001:db8::5"_s } },
        { u"Vesk"_s, { u"172.19.0.1"_s } },
        { u"wintun"_s, { u"10.7.0.2"_s } },
        { u"utun3"_s, { u"10.8.0.2"_s } },
        { u"TAP-Windows"_s, { u"10.9.0.2"_s } },
        { u"lo0"_s, { u"10.10.0.2"_s } },
        { u"Ethernet"_s, { u"192.168.1.10"_s, u"8.8.8.8"_s, u"192.168.1.9"_s } },
        { u"Ethernet 2"_s, { u"192.168.1.10"_s } },
        // "lo" must be the whole name: "local" and "lorem" are ordinary adapters.
        { u"Local Area Connection"_s, { u"10.0.0.5"_s } },
        { u"tunnelless"_s, { u"10.0.0.6"_s } },
    };
    const std::vector<LanProxyAddress> expected {
        { u"10.0.0.5"_s, u"Local Area Connection"_s },
        { u"192.168.1.10"_s, u"Ethernet"_s },
        { u"192.168.1.9"_s, u"Wi-Fi"_s },
    };
    EXPECT_EQ(LanProxyAddress::fromInterfaces(listing), expected);
}

TEST(LanProxyAddress, LoadListsOnlyLanAddresses)
{
    // Whatever this machine has: every entry is a LAN address, listed once, in text order.
    const std::vector<LanProxyAddress> found = runTask(LanProxyAddress::load());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_TRUE(ProxyListenerSettings::isLanAddress(found[i].address)) << found[i].address.toStdString();
        if (i > 0) {
            EXPECT_LT(found[i - 1].address, found[i].address);
        }
    }
}

TEST(LanProxyAddress, BindingCheckBindsAndReleasesBothSockets)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    runTask(LanProxyAddress::checkBinding(u"127.0.0.1"_s, port));
    // Both sockets are closed again: the same port can be bound at once.
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, port));
}

TEST(LanProxyAddress, BindingCheckFailsWhenTheTcpPortIsTaken)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    try {
        runTask(LanProxyAddress::checkBinding(u"127.0.0.1"_s, holder.serverPort()));
        FAIL() << "bound a taken port";
    } catch (const SocketBindError &error) {
        EXPECT_EQ(error.code(), QAbstractSocket::AddressInUseError);
        EXPECT_TRUE(error.message().contains(u"127.0.0.1"_s));
    }
}

TEST(LanProxyAddress, BindingCheckFailsWhenTheUdpPortIsTakenAndFreesTcp)
{
    // A UDP socket without address sharing holds the port; the TCP side binds, the UDP side cannot.
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    const quint16 port = holder.localPort();
    QTcpServer tcpFree;
    if (!tcpFree.listen(QHostAddress::LocalHost, port)) {
        GTEST_SKIP() << "the TCP port of the same number is in use";
    }
    tcpFree.close();

    EXPECT_THROW(runTask(LanProxyAddress::checkBinding(u"127.0.0.1"_s, port)), SocketBindError);
    QTcpServer after;
    EXPECT_TRUE(after.listen(QHostAddress::LocalHost, port)) << "the TCP socket stayed open";
}

TEST(LanProxyAddress, BindingCheckFailsForAnAddressOfAnotherComputer)
{
    // 192.0.2.0/24 is documentation space: never an address of this machine.
    EXPECT_THROW(runTask(LanProxyAddress::checkBinding(u"192.0.2.44"_s, 17890)), SocketBindError);
    EXPECT_THROW(runTask(LanProxyAddress::checkBinding(u"not an address"_s, 17890)), SocketBindError);
}

} // namespace
} // namespace vesk
