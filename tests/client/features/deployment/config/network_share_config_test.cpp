/*
 * Checks how a config is prepared so that a device can share its network, and how links are routed
 * through such a device. Preparation takes the current text and returns a new text together with a
 * share record; the new text can be fed back in, either for the same device or for another one.
 * The remaining tests cover the choice of the entry listener, the routing rules that follow a
 * link's enabled switch, and the lowest core version that supports sharing.
 */
#include "tests/client/features/deployment/config/config_fixtures.h"

#include "client/features/deployment/config/network_share_config.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;
using namespace vesk::deployment::test;

namespace {

const QString kAccount = QStringLiteral("77777777-0000-4000-8000-000000000001");

// Feeds the prepared text back in to show that the text itself carries the state: the same device
// gets its first record again, and a new device gets the next probe port, 42001 after 42000.
TEST(NetworkShareConfig, PreparingADeviceOnAFreshDeployment)
{
    const DeploymentServer server = deployedServer();
    const QString base = buildDeploymentConfig(server);
    const auto [text, share]
        = prepareNetworkShare(base, server, QStringLiteral("device-1"), QStringLiteral("Home PC"), kAccount);

    EXPECT_EQ(share.port, 443) << "the main listener is the entry";
    EXPECT_EQ(share.probePort, 42000);
    EXPECT_EQ(share.publicKey, server.publicKey);
    EXPECT_EQ(share.shortId, server.shortId);
    EXPECT_EQ(share.sni, server.sni);

    const QString golden = QStringLiteral(VESK_DEPLOYMENT_GOLDEN_DIR "/sharing_prepared.json");
    if (qEnvironmentVariableIsSet("VESK_UPDATE_GOLDEN")) {
        QFile file(golden);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(parse(text).dump(2)) + "\n");
    } else {
        QFile file(golden);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Parsing and dumping removes the indentation of the stored file, so compact text is
        // compared with compact text.
        EXPECT_EQ(text.toStdString(), Json::parse(file.readAll().toStdString()).dump());
    }

    // Twice: the first record and the very same text.
    const auto again = prepareNetworkShare(text, server, QStringLiteral("device-1"), QStringLiteral("Other"),
        QStringLiteral("77777777-0000-4000-8000-000000000099"));
    // The other name and account id passed the second time are ignored; the record already stored
    // for device-1 wins.
    EXPECT_EQ(again.first, text);
    EXPECT_EQ(again.second, share);

    // A second device gets its own probe port and rules.
    const auto second = prepareNetworkShare(text, server, QStringLiteral("device-2"), QStringLiteral("Laptop"),
        QStringLiteral("77777777-0000-4000-8000-000000000002"));
    EXPECT_EQ(second.second.probePort, 42001);
    EXPECT_EQ(parse(second.first)["routing"]["rules"].size(), 6u);

    // The device's account removed by hand: the next preparation refuses.
    Json edited = parse(text);
    // Only the clients of the entry listener are cleared. The rest of the prepared text still
    // knows the device, so the mismatch is reported and no new account is created silently.
    edited["inbounds"][0]["settings"]["clients"] = Json::array();
    EXPECT_EQ(failureOf([&] {
        prepareNetworkShare(fromUtf8(edited.dump()), server, QStringLiteral("device-1"), QString(), kAccount);
    }),
        QStringLiteral("Remote sharing account was changed; reconnect this device"));
    // The space and the exclamation mark make the id invalid. An id also becomes part of tags such
    // as vesk-share-out-d.
    EXPECT_EQ(failureOf([&] { prepareNetworkShare(base, server, QStringLiteral("bad id!"), QString(), kAccount); }),
        QStringLiteral("Invalid sharing device identity"));
}

TEST(NetworkShareConfig, AServerWithoutAUsableRealityListenerGetsAnEntryListener)
{
    DeploymentServer server = deployedServer();
    Json config = parse(buildDeploymentConfig(server));
    // With another transport the REALITY listener can't serve as the entry, although it is still
    // there on port 443.
    config["inbounds"][0]["streamSettings"]["network"] = "xhttp";
    // Occupies port 24443, so the new entry listener has to move on to 24444.
    config["inbounds"].push_back(Json { { "port", 24443 }, { "protocol", "socks" } });
    const auto [text, share]
        = prepareNetworkShare(fromUtf8(config.dump()), server, QStringLiteral("d"), QString(), kAccount);
    EXPECT_EQ(share.port, 24444);
    const Json result = parse(text);
    // Index 2 follows the REALITY listener and the socks inbound added above. The reverse tag on
    // its client has the same form as the outbound tag that link rules point to.
    EXPECT_EQ(result["inbounds"][2]["tag"], "vesk-share-entry-d");
    EXPECT_EQ(result["inbounds"][2]["settings"]["clients"][0]["reverse"]["tag"], "vesk-share-out-d");
}

// Switching a shared link off must not let its traffic leave through the server itself, so its
// rule is pointed at a blocking outbound and not removed.
TEST(NetworkShareConfig, LinkRulesFollowTheSwitch)
{
    DeploymentLink link
        = makeLink(DeploymentProtocol::socks5, QStringLiteral("88888888-0000-4000-8000-000000000001"), 1080);
    link.egressDeviceId = QStringLiteral("device-1");
    DeploymentServer server = deployedServer();
    server.links = { link };
    Json config = parse(buildDeploymentConfig(server));
    EXPECT_EQ(config["routing"]["rules"][0]["outboundTag"], "vesk-share-out-device-1");
    // The rule selects traffic by the tag of the link's listener. That is why a shared link can't
    // have other accounts on its port.
    EXPECT_EQ(
        config["routing"]["rules"][0]["inboundTag"], Json::array({ toUtf8(QStringLiteral("vesk-") + link.uuid) }));

    link.enabled = false;
    synchronizeSharingRoutes(config, { link });
    // Still one rule: the old one was replaced, and no second one was put beside it.
    EXPECT_EQ(config["routing"]["rules"].size(), 1u);
    EXPECT_EQ(config["routing"]["rules"][0]["outboundTag"], "vesk-sharing-block");

    // No shared links and no old rules: nothing changes, not even the outbounds.
    Json plain = parse(buildDeploymentConfig(deployedServer()));
    const Json before = plain;
    synchronizeSharingRoutes(plain, {});
    EXPECT_EQ(plain, before);

    // A shared link on a listener with other accounts needs a port of its own.
    DeploymentLink other
        = makeLink(DeploymentProtocol::socks5, QStringLiteral("88888888-0000-4000-8000-000000000002"), 1080);
    server.links = { link, other };
    // The link was switched off earlier in this test and copied in that state, so it is switched
    // on again before the port check.
    server.links[0].enabled = true;
    EXPECT_EQ(failureOf([&] { buildDeploymentConfig(server); }),
        QStringLiteral("Shared-network links require a dedicated port"));
}

TEST(NetworkShareConfig, CoreVersionGate)
{
    // The limit is 26.3.27. Version 26.10.0 shows that the parts are compared as numbers, since as
    // text "10" would sort before "3". Output without a version counts as unsupported.
    const std::pair<const char *, bool> rows[] = {
        { "Xray 26.3.27 (Xray, Penetrates Everything.)", true },
        { "Xray 26.3.26 (Xray, Penetrates Everything.)", false },
        { "Xray 26.10.0", true },
        { "Xray 27.0.0", true },
        { "xray version unknown", false },
    };
    for (const auto &[text, supported] : rows) {
        EXPECT_EQ(supportsNetworkSharing(QString::fromLatin1(text)), supported) << text;
    }
}

} // namespace
