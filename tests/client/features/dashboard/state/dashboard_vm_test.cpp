/*
 * Checks how computeDashboardVm turns a plain DashboardSources value and a moment in time into the
 * figures the dashboard shows; the tests set up no engine, storage or window. The first four tests
 * fill just the source fields they are about, compute the view model and, where a rule hangs on
 * one field, change that field and compute again. The last two cover the helpers around it:
 * isActive for six statuses, formatDuration and the display names of the tunnel modes. The time is
 * a fixed value, but the active language is shared state, which the last test changes and then
 * sets to English.
 */
#include "client/core/i18n/app_i18n.h"
#include "client/features/dashboard/state/dashboard_vm.h"
#include "client/features/node_groups/models/node_group_strategy.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Passed in as the current time, so a connected duration comes out exact instead of depending on
// the clock.
const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0));

Node makeNode(qint64 id, qint64 latency, QString name = QStringLiteral("Tokyo"))
{
    Node node;
    node.id = id;
    node.name = std::move(name);
    node.country = QStringLiteral("JP");
    node.server = QStringLiteral("jp.example");
    node.protocol = NodeProtocol::vlessReality;
    node.latencyMs = latency;
    return node;
}

TEST(DashboardVmTest, BeforeAnyCoreRunTheDefaultsShowAndTheModeFollowsTheSwitch)
{
    DashboardSources sources;
    DashboardVm vm = computeDashboardVm(sources, kNow);
    EXPECT_EQ(vm.status, MihomoStatus::disconnected);
    EXPECT_FALSE(vm.protectionActive);
    EXPECT_FALSE(vm.isActive());
    EXPECT_EQ(vm.connectedDuration, 0ms);
    EXPECT_EQ(vm.traffic, TrafficStats::zero());
    EXPECT_EQ(vm.latencyMs, -1);
    EXPECT_EQ(vm.tunnelMode, TunnelMode::systemProxy);
    EXPECT_EQ(vm.sourceName, QString());
    EXPECT_EQ(vm.country, QString());
    EXPECT_EQ(vm.serverLabel, QStringLiteral("—"));
    EXPECT_EQ(vm.protocolLabel, QStringLiteral("—"));
    EXPECT_EQ(vm.monthLimit, 0);

    // With no core running, the stored switch alone moves the mode from systemProxy to wintun.
    sources.storedTunEnabled = true;
    EXPECT_EQ(computeDashboardVm(sources, kNow).tunnelMode, TunnelMode::wintun);
}

TEST(DashboardVmTest, WhileConnectedTheRunningCoreDecidesTheModeAndTheDurationRuns)
{
    DashboardSources sources;
    sources.status = MihomoStatus::connected;
    // 36 h, 5 min and 9 s before kNow, so the text must read 36:05:09: the hours run on past 24
    // instead of turning into days.
    sources.connectedSince = kNow.addSecs(-(36 * 3600 + 5 * 60 + 9));
    sources.stateTunEnabled = true;
    sources.storedTunEnabled = false; // switched off meanwhile
    const DashboardVm vm = computeDashboardVm(sources, kNow);
    EXPECT_EQ(vm.tunnelMode, TunnelMode::wintun);
    EXPECT_EQ(formatDuration(vm.connectedDuration), QStringLiteral("36:05:09"));
    EXPECT_TRUE(vm.isActive());

    // stateTunEnabled is still true here, yet once disconnected it no longer counts and the stored
    // value, false, gives systemProxy.
    sources.status = MihomoStatus::disconnected;
    EXPECT_EQ(computeDashboardVm(sources, kNow).tunnelMode, TunnelMode::systemProxy);
}

TEST(DashboardVmTest, ANodeGroupShowsItsMembersLowestLatencyAndStrategy)
{
    DashboardSources sources;
    // Members 1 and 2 have usable latencies, 120 and 80, so the group shows 80. The 0 and the two
    // -1 values must not win as the smallest, and neither may the 10 of node 6.
    sources.nodes = { makeNode(1, 120), makeNode(2, 80), makeNode(3, 0), makeNode(4, -1), makeNode(5, -1),
        makeNode(6, 10) }; // node 6 is not a member
    NodeGroup group;
    group.name = QStringLiteral("Asia");
    group.strategy = NodeGroupStrategy::fallback;
    group.nodeIds = { 1, 2, 3, 4, 5 };
    sources.group = group;
    const DashboardVm vm = computeDashboardVm(sources, kNow);
    EXPECT_EQ(vm.latencyMs, 80);
    EXPECT_EQ(vm.serverLabel, QStringLiteral("5"));
    EXPECT_EQ(vm.protocolLabel, nodeGroupStrategyLabel(NodeGroupStrategy::fallback));
    EXPECT_EQ(vm.sourceName, QStringLiteral("Asia"));
    EXPECT_EQ(vm.country, QString());

    // Only the members with 0 and -1 remain, so the result falls back to -1, the same value as for
    // no group at all.
    group.nodeIds = { 3, 4 };
    sources.group = group;
    EXPECT_EQ(computeDashboardVm(sources, kNow).latencyMs, -1) << "no member has a positive latency";
    EXPECT_EQ(groupLatency(std::nullopt, sources.nodes), -1);
}

TEST(DashboardVmTest, ANodeShowsItsOwnFieldsAndAnUntestedNodeHasNoLatency)
{
    DashboardSources sources;
    sources.node = makeNode(7, -1, QStringLiteral("Osaka"));
    sources.policyName = QStringLiteral("Smart");
    sources.subscriptionName = QStringLiteral("Work");
    sources.todayUp = 10;
    sources.todayDown = 20;
    sources.monthTotal = 30;
    const DashboardVm vm = computeDashboardVm(sources, kNow);
    EXPECT_EQ(vm.latencyMs, -1);
    EXPECT_EQ(vm.sourceName, QStringLiteral("Osaka"));
    EXPECT_EQ(vm.serverLabel, QStringLiteral("jp.example"));
    EXPECT_EQ(vm.protocolLabel, QStringLiteral("VLESS-R"));
    EXPECT_EQ(vm.country, QStringLiteral("JP"));
    EXPECT_EQ(vm.policyName, QStringLiteral("Smart"));
    EXPECT_EQ(vm.subscriptionName, QStringLiteral("Work"));
    EXPECT_EQ(vm.todayUp, 10);
    EXPECT_EQ(vm.todayDown, 20);
    EXPECT_EQ(vm.monthTotal, 30);
}

TEST(DashboardVmTest, OnlyConnectedConnectingAndRecoveringAreActive)
{
    const std::vector<std::pair<MihomoStatus, bool>> cases { { MihomoStatus::disconnected, false },
        { MihomoStatus::connecting, true }, { MihomoStatus::connected, true }, { MihomoStatus::recovering, true },
        { MihomoStatus::disconnecting, false }, { MihomoStatus::error, false } };
    for (const auto &[status, active] : cases) {
        DashboardVm vm;
        vm.status = status;
        EXPECT_EQ(vm.isActive(), active) << mihomoStatusName(status).toStdString();
    }
}

TEST(DashboardVmTest, DurationsAndModeNames)
{
    // Part seconds are cut off, not rounded: 59900 ms gives 59 s. A negative duration shows as
    // zero, 100 h takes three digits, and 3661 s is one hour, one minute and one second.
    const std::vector<std::pair<std::chrono::milliseconds, const char *>> cases { { 0ms, "00:00:00" },
        { 100h, "100:00:00" }, { 59900ms, "00:00:59" }, { -5s, "00:00:00" }, { 3661s, "01:01:01" } };
    for (const auto &[duration, text] : cases) {
        EXPECT_EQ(formatDuration(duration), QString::fromUtf8(text)) << text;
    }
    EXPECT_EQ(tunnelModeDisplayText(TunnelMode::wintun), QStringLiteral("WinTun"));
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    EXPECT_EQ(tunnelModeDisplayText(TunnelMode::systemProxy), QStringLiteral("系统代理"));
    // The language outlives the test, so it ends on English; a test that runs later in the same
    // process would otherwise see Chinese texts.
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    EXPECT_EQ(tunnelModeDisplayText(TunnelMode::systemProxy), QStringLiteral("System proxy"));
}

} // namespace
} // namespace vesk
