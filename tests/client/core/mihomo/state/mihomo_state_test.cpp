/*
 * Exercises three small value types on their own, with no server, box or event loop. A state copy
 * is derived from an earlier one by naming the fields to change, so the first case chains copies
 * and looks at what carries over. The error case pins the exact texts, and the traffic cases go
 * from stream JSON to counters and from byte counts to display text.
 */
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/mihomo/state/traffic_stats.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk {
namespace {

TEST(MihomoState, CopyKeepsWhatIsNotGivenAndClearsWinOverGivenValues)
{
    const QDateTime since = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    const MihomoState connected = MihomoState().copyWith({ .status = MihomoStatus::connected,
        .connectedSince = since,
        .version = QStringLiteral("v1"),
        .tunEnabled = true });
    // Start time, version and tun flag are not named in this copy, so they must come over from the
    // connected state even though the status changes.
    const MihomoState recovering = connected.copyWith(
        { .status = MihomoStatus::recovering, .errorMessage = QStringLiteral("lost"), .egressFailed = true });
    EXPECT_EQ(recovering.connectedSince(), since);
    EXPECT_EQ(recovering.version(), QStringLiteral("v1"));
    EXPECT_TRUE(recovering.tunEnabled());
    EXPECT_TRUE(recovering.egressFailed());

    // One flag resets two fields: clearError drops the message and also puts egressFailed back to
    // false, although both are given values in the same call.
    const MihomoState cleared
        = recovering.copyWith({ .errorMessage = QStringLiteral("kept?"), .egressFailed = true, .clearError = true });
    EXPECT_FALSE(cleared.errorMessage().has_value());
    EXPECT_FALSE(cleared.egressFailed());

    const MihomoState noSince = connected.copyWith({ .connectedSince = since.addSecs(5), .clearConnectedSince = true });
    EXPECT_FALSE(noSince.connectedSince().has_value());
    EXPECT_EQ(mihomoStatusText(MihomoStatus::recovering), QStringLiteral("MihomoStatus.recovering"));
}

TEST(MihomoErrors, TextFormsOfTheTwoFamilies)
{
    EXPECT_EQ(MihomoStartException(QStringLiteral("x")).displayText(), QStringLiteral("MihomoException: x"));
    EXPECT_EQ(MihomoStartException(QStringLiteral("x"), QStringLiteral("5")).displayText(),
        QStringLiteral("MihomoException: x (cause=5)"));
    const MihomoApiException api(QStringLiteral("refused"), 500);
    EXPECT_EQ(errorText(api), QStringLiteral("MihomoException: refused"));
    EXPECT_EQ(api.statusCode(), 500);
    // Unlike the other family, this text carries no "MihomoException: " prefix.
    const ConnectionEgressException egress(QStringLiteral("代理出口检测失败"));
    EXPECT_TRUE(egress.recoverable());
    EXPECT_EQ(errorText(egress), QStringLiteral("代理出口检测失败"));
}

TEST(TrafficStats, SizeTexts)
{
    // The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it shows as
    // 1024.0 KB and not 1.0 MB. Negative counts stay in plain bytes, and GB has two decimals where
    // KB and MB have one.
    const std::pair<qint64, const char *> cases[] = {
        { -5, "-5 B" },
        { 512, "512 B" },
        { 1023, "1023 B" },
        { 1024, "1.0 KB" },
        { 1536, "1.5 KB" },
        { 1048575, "1024.0 KB" },
        { 1048576, "1.0 MB" },
        { 1073741823, "1024.0 MB" },
        { 1073741824, "1.00 GB" },
    };
    for (const auto &[bytes, text] : cases) {
        EXPECT_EQ(TrafficStats::formatBytes(bytes), QString::fromUtf8(text)) << bytes;
    }
    EXPECT_EQ(TrafficStats::formatRate(0), QStringLiteral("0 B/s"));
}

TEST(TrafficStats, ReadsStreamLines)
{
    EXPECT_EQ(TrafficStats::fromJson(Json::object()), TrafficStats::zero());
    EXPECT_EQ(
        TrafficStats::fromJson(Json::parse(R"({"up": 12.9, "down": 300, "extra": "x"})")), (TrafficStats { 12, 300 }));
    // A null counts as a missing field and reads as zero, while text in its place is an error.
    EXPECT_EQ(TrafficStats::fromJson(Json::parse(R"({"up": null})")), TrafficStats::zero());
    EXPECT_THROW(TrafficStats::fromJson(Json::parse(R"({"up": "fast"})")), TypeError);
    // Rates beyond the 64-bit range are held to it (a plain cast of them is undefined).
    const TrafficStats huge = TrafficStats::fromJson(Json::parse(R"({"up": 1e300, "down": 18446744073709551615})"));
    EXPECT_GT(huge.up, qint64(9'000'000'000'000'000'000));
    EXPECT_EQ(huge.down, std::numeric_limits<qint64>::max());
    EXPECT_LT(TrafficStats::fromJson(Json::parse(R"({"up": -1e300})")).up, qint64(-9'000'000'000'000'000'000));
}

} // namespace
} // namespace vesk
