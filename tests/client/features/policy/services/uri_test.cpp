/*
 * Checks the URI helpers against literal texts: splitting a link into its parts, percent and form
 * decoding, query splitting and IP literal tests. The parsing and decoding helpers return a result
 * next to an error string, so rejected input must leave the result empty and the error filled.
 * Each test stands alone and shares no state.
 */
#include "client/shared/uri.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(UriTest, SplitsShareLinks)
{
    // The host comes back in lower case, while user info, query and fragment keep their escapes.
    // Decoding "u%3Aid" here would make its colon look like a separator.
    const auto parsed = parseUri("vless://u%3Aid@Host.Example.COM:8443/p/a?x=1&y=%20#HK%2001");
    ASSERT_TRUE(parsed.uri) << parsed.error;
    const Uri &uri = *parsed.uri;
    EXPECT_EQ(uri.scheme, "vless");
    EXPECT_EQ(uri.userInfo, "u%3Aid"); // still encoded
    EXPECT_EQ(uri.host, "host.example.com");
    EXPECT_EQ(uri.port, 8443);
    EXPECT_EQ(uri.path, "/p/a");
    EXPECT_EQ(uri.query, "x=1&y=%20");
    EXPECT_EQ(uri.fragment, "HK%2001");
}

TEST(UriTest, LenientOutsideTheHost)
{
    // Raw "@" in a password (the last "@" ends the user info), raw non-ASCII and spaces elsewhere.
    const auto parsed = parseUri("trojan://p@ss w@h?name=香 港#名 字|1");
    ASSERT_TRUE(parsed.uri) << parsed.error;
    EXPECT_EQ(parsed.uri->userInfo, "p@ss w");
    EXPECT_EQ(parsed.uri->host, "h");
    EXPECT_FALSE(parsed.uri->port);
    EXPECT_EQ(parsed.uri->query, "name=香 港");
    EXPECT_EQ(parsed.uri->fragment, "名 字|1");
}

TEST(UriTest, HostForms)
{
    struct Case {
        const char *text;
        const char *host;
        std::optional<int> port;
    };
    // "%41" decodes to "A" and still ends as "a", so lowercasing has to follow decoding. A colon
    // with no digits gives no port, and an empty host is accepted.
    for (const auto &c : std::initializer_list<Case> {
             { "x://[2001:DB8::1]:443", "2001:db8::1", 443 },
             { "x://[::ffff:1.2.3.4]", "::ffff:1.2.3.4", std::nullopt },
             { "x://h:", "h", std::nullopt },
             { "x://ex%41mple.com", "example.com", std::nullopt },
             { "x://", "", std::nullopt },
             { "x://u@:1", "", 1 },
         }) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseUri(c.text);
        ASSERT_TRUE(parsed.uri) << parsed.error;
        EXPECT_EQ(parsed.uri->host, c.host);
        EXPECT_EQ(parsed.uri->port, c.port);
    }
    // Texts without a scheme are relative references, not errors.
    for (const char *relative : { "", "foo", "a/b:c", "?q" }) {
        EXPECT_TRUE(parseUri(relative).uri) << relative;
    }
}

TEST(UriTest, RejectsBrokenStructure)
{
    // 65536 is one past the largest port. A space or "<" fails in the host, though spaces pass in
    // other parts.
    for (const char *text : { "x://h:65536", "x://h:-1", "x://h:8a", "x://[::1", "x://[1:2]", "x://[::1]x", "x://a b",
             "x://a<b", "x://a%zz", "1x://h", "a b://h", "x://h:1:2" }) {
        const auto parsed = parseUri(text);
        EXPECT_FALSE(parsed.uri) << text;
        EXPECT_FALSE(parsed.error.empty()) << text;
    }
}

TEST(UriTest, PercentAndFormDecoding)
{
    EXPECT_EQ(percentDecode("a+b%20%E9%A6%99").text, "a+b 香");
    EXPECT_EQ(percentDecode("a+b", true).text, "a b");
    // The last three decode to bytes that are not valid UTF-8: a lone FF, an overlong NUL and a
    // surrogate.
    for (const char *bad : { "%", "%2", "%zz", "%FF", "%C0%80", "%ED%A0%80" }) {
        const auto decoded = percentDecode(bad);
        EXPECT_FALSE(decoded.text) << bad;
        EXPECT_FALSE(decoded.error.empty()) << bad;
    }
}

TEST(UriTest, QuerySplitting)
{
    // Empty pieces and empty keys are dropped; order and duplicates stay. Only the first "="
    // splits, so "c=d=e" gives "d=e". Plus becomes a space before "%2B" turns into a real plus.
    const auto split = splitQuery("a=1&&=skip&flag&b=x+y%2Bz&a=2&c=d=e");
    ASSERT_TRUE(split.error.empty()) << split.error;
    const std::vector<std::pair<std::string, std::string>> expected { { "a", "1" }, { "flag", "" }, { "b", "x y+z" },
        { "a", "2" }, { "c", "d=e" } };
    EXPECT_EQ(split.items, expected);
    EXPECT_FALSE(splitQuery("a=%G0").error.empty());
}

TEST(UriTest, AddressLiterals)
{
    for (const char *v4 : { "0.0.0.0", "10.0.0.2", "255.255.255.255" }) {
        EXPECT_TRUE(isIpv4Literal(v4)) << v4;
    }
    for (const char *bad : { "256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1..3.4", "a.b.c.d", "" }) {
        EXPECT_FALSE(isIpv4Literal(bad)) << bad;
    }
    for (const char *v6 : { "::", "::1", "2001:db8::1", "fd00::2", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4", "1::" }) {
        EXPECT_TRUE(isIpv6Literal(v6)) << v6;
    }
    // Seven groups need "::", an embedded IPv4 tail must be complete and last, and zone suffixes
    // are refused.
    for (const char *bad : { ":", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "1:2:3:4:5:6:7", "g::1", "::1.2.3",
             "1.2.3.4::", "fe80::1%eth0", ":1::" }) {
        EXPECT_FALSE(isIpv6Literal(bad)) << bad;
    }
}

} // namespace
} // namespace vesk
