/*
 * Checks that a SharedText gives back and compares the same text whether it is held plain,
 * compressed whole, compressed slice by slice along a box's cuts, or with a digest. The long
 * inputs are dumps of generated node lists, repetitive enough to compress, and seeded noise that
 * does not shrink. Tests of the compressed form assert isCompressed first, because on plain text
 * their later checks would say nothing about it.
 */
#include "client/core/storage/box.h"
#include "client/core/storage/shared_text.h"
#include "tests/client/core/storage/storage_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

// Bytes a compressor cannot shrink. The fixed seed gives the same ones in each run, and the cast
// keeps the low 8 bits of each random number.
std::string noise(std::size_t size)
{
    std::mt19937 random(7);
    std::string text(size, '\0');
    for (char &c : text) {
        c = static_cast<char>(random());
    }
    return text;
}

SharedText plain(const std::string &text)
{
    return SharedText(std::make_shared<const std::string>(text));
}

TEST(SharedText, HoldsLargeTextsCompressedAndGivesThemBackWhole)
{
    const std::string list = test::nodeList(1000).dump();
    struct Case {
        const char *name;
        std::string text;
        bool compressed;
    };
    // The two threshold cases differ by one character, so the limit is inclusive: exactly
    // kCompressedFrom characters are compressed. The noise, four times as long, shows that length
    // alone does not decide.
    const std::vector<Case> cases = {
        { "empty", "", false },
        { "small", "[1,2]", false },
        { "just below the threshold", list.substr(0, SharedText::kCompressedFrom - 1), false },
        { "at the threshold", list.substr(0, SharedText::kCompressedFrom), true },
        { "node list", list, true },
        { "large but incompressible", noise(4 * SharedText::kCompressedFrom), false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const SharedText &held : { SharedText::compact(c.text), plain(c.text).compacted() }) {
            EXPECT_EQ(held.isCompressed(), c.compressed);
            EXPECT_EQ(held.size(), c.text.size());
            ASSERT_TRUE(held.text());
            EXPECT_EQ(*held.text(), c.text);
            if (c.compressed) {
                EXPECT_LT(held.heldBytes(), c.text.size() / 2);
            }
        }
    }
    // An empty text is still a text, so the first case returns a non-null string; a default-made
    // handle has none and converts to false.
    EXPECT_FALSE(SharedText());
    EXPECT_EQ(SharedText().text(), nullptr);
}

// While any caller holds the decompressed text, the others get that one; then its memory goes back.
TEST(SharedText, CallersThatHoldTheTextShareOneDecompression)
{
    const std::string text = test::nodeList(1000).dump();
    const SharedText packed = SharedText::compact(text);
    ASSERT_TRUE(packed.isCompressed());

    // Sized before the threads start: each thread writes through a reference to its own element,
    // so the vector must not grow meanwhile.
    std::vector<std::shared_ptr<const std::string>> got(8);
    std::vector<std::thread> threads;
    for (auto &result : got) {
        threads.emplace_back([&result, copy = packed] { result = copy.text(); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // The elements of got keep what they received alive, so even threads that happen to run one
    // after another must end with the same pointer.
    for (const auto &result : got) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result.get(), got.front().get());
    }
    EXPECT_EQ(*got.front(), text);

    // A weak pointer does not keep the text alive, so it expires only if packed holds no strong
    // reference of its own. The text() call after that has to decompress again.
    const std::weak_ptr<const std::string> watch = got.front();
    got.clear();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(*packed.text(), text);
}

TEST(SharedText, ComparesTextsHoweverTheyAreHeld)
{
    const std::string a = test::nodeList(600, 1).dump();
    std::string early = a;
    // Writes '1', or '2' where a '1' stood, so the character changes whatever it was and the
    // length stays equal: comparing sizes cannot tell the texts apart.
    early[10] = early[10] == '1' ? '2' : '1';
    std::string late = a;
    late[late.size() - 3] = late[late.size() - 3] == '1' ? '2' : '1';
    const std::string other = test::nodeList(600, 2).dump();
    const SharedText packedA = SharedText::compact(a);
    ASSERT_TRUE(packedA.isCompressed());

    struct Case {
        const char *name;
        SharedText left;
        SharedText right;
        bool same;
    };
    const std::vector<Case> cases = {
        { "plain and compressed", plain(a), packedA, true },
        { "compressed apart", SharedText::compact(a), packedA, true },
        { "one handle", packedA, packedA, true },
        { "plain, apart early", plain(early), packedA, false },
        { "plain, apart late", plain(late), packedA, false },
        { "compressed, apart late", SharedText::compact(late), packedA, false },
        { "other list", SharedText::compact(other), packedA, false },
        { "longer", plain(a + " "), packedA, false },
        { "none", SharedText(), packedA, false },
        { "none and none", SharedText(), SharedText(), true },
        { "small plain", plain("[1]"), plain("[1]"), true },
        // By their digests: one character apart at the same length, early or late, is told apart.
        { "digest and compressed", SharedText::withDigest(std::make_shared<const std::string>(a)), packedA, true },
        { "digest, apart early", SharedText::withDigest(std::make_shared<const std::string>(early)), packedA, false },
        { "digest, apart late", SharedText::withDigest(std::make_shared<const std::string>(late)), packedA, false },
        { "digests apart", SharedText::withDigest(std::make_shared<const std::string>(late)),
            SharedText::withDigest(std::make_shared<const std::string>(a)), false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Asked from both sides, since left and right are often held differently and the answer
        // must not depend on which is asked.
        EXPECT_EQ(c.left.sameText(c.right), c.same);
        EXPECT_EQ(c.right.sameText(c.left), c.same);
    }

    // A compressed text and one made with its digest keep the digest of their text, and compressing keeps it.
    const SharedText withDigest = SharedText::withDigest(std::make_shared<const std::string>(late));
    ASSERT_TRUE(withDigest.digest() && packedA.digest());
    EXPECT_EQ(*packedA.digest(), SharedText::digestOf(a));
    EXPECT_EQ(*withDigest.digest(), SharedText::digestOf(late));
    EXPECT_EQ(withDigest.compacted().digest(), withDigest.digest());
    EXPECT_FALSE(plain(a).digest());

    // A decompressed text somebody holds is compared as it is.
    const std::shared_ptr<const std::string> held = packedA.text();
    // held is not read again, but it must stay in scope: it keeps the decompressed text alive
    // through both comparisons.
    EXPECT_TRUE(packedA.sameText(plain(a)));
    EXPECT_FALSE(packedA.sameText(plain(late)));
}

// A large list compressed slice by slice, sharing the slices it has in common with the list before it, gives back
// its own text, and compares as its text does.
TEST(SharedText, AListCompressedSliceBySliceGivesItsTextBackAndComparesByIt)
{
    Json list = test::nodeList(1500, 1);
    const Box::Prepared first = Box::prepare(u"nodes"_s, list);
    ASSERT_TRUE(first.cuts && first.cuts->size() > 5);
    const SharedText before = first.held.compactedAlong(*first.cuts, SharedText());
    ASSERT_TRUE(before.isCompressed());
    EXPECT_EQ(*before.text(), *first.text);

    // Renaming comes first because the erase moves element 700 to 699. The new name is three
    // characters longer than "JP 0" and the erase removes a whole node, so equal stretches of the
    // two lists lie at different offsets.
    list[700]["name"] = "Renamed";
    list.erase(list.begin() + 100);
    const Box::Prepared second = Box::prepare(u"nodes"_s, list);
    const SharedText after = second.held.compactedAlong(*second.cuts, before);
    ASSERT_TRUE(after.isCompressed());
    EXPECT_EQ(*after.text(), *second.text);
    EXPECT_EQ(after.digest(), SharedText::digestOf(*second.text));
    EXPECT_LT(after.heldBytes(), second.text->size() / 2);

    std::string late = *second.text;
    late[late.size() - 20] = late[late.size() - 20] == '1' ? '2' : '1';
    EXPECT_TRUE(plain(*second.text).sameText(after));
    EXPECT_FALSE(plain(late).sameText(after));
    EXPECT_FALSE(after.sameText(before));
}

} // namespace
} // namespace vesk
