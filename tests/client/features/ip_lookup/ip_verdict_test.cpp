/*
 * Checks how a lookup site's answer about an address becomes a verdict. One table sorts addresses
 * into public and not public; the other tests parse JSON text, pass it with a site's name to
 * resultFromPage and expect either a full result or none. The cases are literals and independent
 * of each other, so a new one can go anywhere in its table.
 */
#include "client/features/ip_lookup/ip_verdict.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {
namespace {

// Latin-1 is enough for the source names, which are ASCII. The JSON goes to the parser as raw
// bytes, because its type texts are Chinese.
std::optional<NodeIPBrowserResult> read(const char *json, const char *source)
{
    return resultFromPage(Json::parse(json), QString::fromLatin1(source));
}

TEST(IPVerdict, PublicAddresses)
{
    struct Case {
        const char *address;
        bool isPublic;
    };
    const Case cases[] = {
        { "100.63.255.255", true },
        { "172.32.0.1", true },
        { "8.8.8.8", true },
        { "100.64.0.1", false },
        { "172.31.255.255", false },
        { "198.51.100.9", false },
        { "203.0.113.5", false },
        { "198.19.255.1", false },
        { "169.254.1.1", false },
        { "10.1.2.3", false },
        { "127.0.0.1", false },
        { "0.1.2.3", false },
        { "224.0.0.1", false },
        { "255.255.255.255", false },
        { "192.168.5.5", false },
        // Of 192.0.0.0/16 only the two special-use /24 blocks are kept out.
        { "192.0.0.9", false },
        { "192.0.2.7", false },
        { "192.0.3.7", true },
        { "192.0.200.1", true },
        { "2606:4700::1111", true },
        { "2001:db8::1", false },
        { "fc00::1", false },
        { "fe80::1", false },
        { "::1", false },
        { "ff02::1", false },
        { "::ffff:8.8.8.8", false },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isPublicAddress(QHostAddress(QString::fromLatin1(c.address))), c.isPublic) << c.address;
    }
}

TEST(IPVerdict, ReadsTypeScoreAndSource)
{
    EXPECT_EQ(read(R"({"ip":" 8.8.4.4 ","type":"IDC机房IP","score":"85%"})", "ping0"),
        (NodeIPBrowserResult { u"idc"_s, 85, u"ping0"_s }));
    // Blanks inside the type and before the percent sign don't count either.
    EXPECT_EQ(read(R"({"ip":"8.8.4.4","type":" IDC 机房 IP ","score":"7 %"})", "ping0"),
        (NodeIPBrowserResult { u"idc"_s, 7, u"ping0"_s }));
    // Words may follow the percent sign in a score from ippure. The next test refuses such a tail
    // from ping0.
    EXPECT_EQ(read(R"({"ip":"9.9.9.9","type":"住宅IP","score":"12% 低风险"})", "ippure"),
        (NodeIPBrowserResult { u"home"_s, 12, u"ippure"_s }));
    EXPECT_EQ(read(R"({"ip":"9.9.9.9","type":"家庭宽带IP","score":100})", "ping0"),
        (NodeIPBrowserResult { u"home"_s, 100, u"ping0"_s }));
    // Zero is a real score and must not be taken for a missing one.
    EXPECT_EQ(read(R"({"ip":"9.9.9.9","type":"机房IP","score":"0"})", "ping0"),
        (NodeIPBrowserResult { u"idc"_s, 0, u"ping0"_s }));
    EXPECT_EQ(read(R"({"ip":"2606:4700::1111","type":"机房IP","score":"85"})", "ping0"),
        (NodeIPBrowserResult { u"idc"_s, 85, u"ping0"_s }));
}

TEST(IPVerdict, RefusesWhatIsNotAVerdict)
{
    // Some refusals depend on the source: ippure needs the percent sign and an IPv4 address, while
    // ping0 takes a bare "85" and IPv6. 101 is just past the highest score, 100.
    const std::pair<const char *, const char *> cases[] = {
        { R"(null)", "ping0" },
        { R"({"challenge":true})", "ping0" },
        { R"(["8.8.4.4","机房IP","85"])", "ping0" },
        { R"({"type":"机房IP","score":"85"})", "ping0" },
        { R"({"ip":"10.0.0.1","type":"机房IP","score":"85"})", "ping0" },
        { R"({"ip":"1.2.3","type":"机房IP","score":"85"})", "ping0" },
        { R"({"ip":"2606:4700::1111","type":"机房IP","score":"85%"})", "ippure" },
        { R"({"ip":"8.8.4.4","type":"商业IP","score":"85"})", "ping0" },
        { R"({"ip":"8.8.4.4","type":"机房IP","score":"85% risky"})", "ping0" },
        { R"({"ip":"8.8.4.4","type":"机房IP","score":"85"})", "ippure" },
        { R"({"ip":"8.8.4.4","type":"机房IP","score":"101"})", "ping0" },
        { R"({"ip":"8.8.4.4","type":"机房IP","score":"1000%"})", "ippure" },
        { R"({"ip":"8.8.4.4","type":"机房IP","score":""})", "ping0" },
    };
    for (const auto &[json, source] : cases) {
        EXPECT_EQ(read(json, source), std::nullopt) << json << " from " << source;
    }
}

} // namespace
} // namespace vesk::ip_lookup
