#include "client/shared/utf8_text.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace Qt::Literals::StringLiterals;

TEST(Utf8TextTest, ReadsBackAndComparesEqualToTheTextItWasMadeFrom)
{
    for (const QString &text : { u""_s, u"vless://id@host:443#HK"_s, u"trojan://pw@h:443#香港 01 🇭🇰"_s }) {
        const Utf8Text held(text);
        EXPECT_EQ(held.toString(), text);
        EXPECT_TRUE(held == text);
        EXPECT_EQ(held.isEmpty(), text.isEmpty());
        // Byte for byte what it was made from, whether from a QString or from stored UTF-8.
        EXPECT_EQ(Utf8Text::fromUtf8(text.toUtf8()), held);
    }
    EXPECT_FALSE(Utf8Text(u"trojan://pw@h:443#香港"_s) == u"trojan://pw@h:443#香"_s);
    EXPECT_FALSE(Utf8Text(u"a"_s) == u"A"_s);
    EXPECT_EQ(Utf8Text(u"  ss://x@h:1 \n"_s).trimmed(), u"ss://x@h:1"_s);
}

TEST(Utf8TextTest, HoldsOnlyTheBytesOfItsText)
{
    // The conversion from UTF-16 reserves three bytes a character; a link kept for every node must not.
    const QString link = u"vless://b831381d-6324-4d53-ad4f-8cda48b3@n1.example.com:443?security=reality#HK"_s;
    const Utf8Text held(link);
    EXPECT_EQ(held.utf8().size(), link.size());
    EXPECT_LT(held.utf8().capacity(), 2 * link.size());
}

} // namespace
} // namespace vesk
