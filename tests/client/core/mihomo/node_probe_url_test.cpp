/*
 * Checks which stored probe addresses are replaced by the current default: a missing value and the
 * exact previous default.
 */
#include "client/core/mihomo/node_probe_url.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

TEST(NodeProbeUrl, DefaultIsHttps)
{
    EXPECT_TRUE(defaultNodeProbeUrl().startsWith(u"https://"_s));
    // If the two were equal, the table below could not tell a replaced address from a kept one.
    EXPECT_NE(defaultNodeProbeUrl(), previousDefaultNodeProbeUrl());
}

TEST(NodeProbeUrl, MigratesOnlyMissingAndThePreviousDefault)
{
    // The comparison is literal: empty text, a trailing space or other letter case is kept as
    // stored. The last row shows that migrating twice changes nothing.
    const std::pair<std::optional<QString>, QString> cases[] = {
        { std::nullopt, defaultNodeProbeUrl() },
        { previousDefaultNodeProbeUrl(), defaultNodeProbeUrl() },
        { u""_s, u""_s },
        { u"http://www.gstatic.com/generate_204 "_s, u"http://www.gstatic.com/generate_204 "_s },
        { u"HTTP://WWW.GSTATIC.COM/generate_204"_s, u"HTTP://WWW.GSTATIC.COM/generate_204"_s },
        { u"https://cp.cloudflare.com/"_s, u"https://cp.cloudflare.com/"_s },
        { defaultNodeProbeUrl(), defaultNodeProbeUrl() },
    };
    for (const auto &[stored, expected] : cases) {
        EXPECT_EQ(migrateDefaultNodeProbeUrl(stored), expected) << stored.value_or(u"(none)"_s).toStdString();
    }
}

} // namespace
} // namespace vesk
