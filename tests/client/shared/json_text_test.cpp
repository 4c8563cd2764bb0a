/*
 * Holds the JSON readers to the same rules: the throwing parse, the one that returns an optional
 * and the item-by-item list reader are given the same bad texts and must all refuse them. Good
 * texts are compared by their dumps, with the library's own parse as the reference for flat maps.
 * Depth limits are tried at the last accepted level and one beyond it. The last test checks that
 * integer parts are clamped to the signed 64-bit range.
 */
#include "client/core/errors/app_exception.h"
#include "client/shared/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

std::string nested(int levels, char open = '[', char close = ']')
{
    return std::string(std::size_t(levels), open) + std::string(std::size_t(levels), close);
}

// One text to refuse. The message is the exact wording both throwing readers must give; the name
// only labels a failure.
struct Refused {
    const char *name;
    std::string text;
    // Depth comes first, then size in bytes: JsonLimits { 8, 64 } refuses the 102-byte text for
    // its size alone, as it is one level deep.
    JsonLimits limits;
    const char *message;
};

TEST(JsonText, RefusesWhatTheRestOfTheAppCannotHoldAsAFormatError)
{
    // Depth is reported ahead of syntax: 129 braces are malformed from the second byte on, yet the
    // message is about nesting. Byte positions count from 1, so the stray "}" in {"a": } is byte
    // 7. The cut nesting keeps 10 opening and 5 closing brackets, and its error lies one past
    // those 15 bytes, at 16.
    const Refused cases[] = {
        { "list nested 100,000 deep", nested(100000), kDocumentJsonLimits, "Invalid JSON: nested too deeply" },
        { "map nested past the limit", std::string(129, '{') + "}", kDocumentJsonLimits,
            "Invalid JSON: nested too deeply" },
        { "link object past its limit", nested(33), kLinkJsonLimits, "Invalid JSON: nested too deeply" },
        { "text over the size", "[" + std::string(100, ' ') + "]", JsonLimits { 8, 64 },
            "Invalid JSON: the text is too large" },
        { "number beyond double", "1e400", kDocumentJsonLimits, "Invalid JSON: number out of range" },
        { "negative number beyond double", "{\"version\": -1e999}", kDocumentJsonLimits,
            "Invalid JSON: number out of range" },
        { "syntax error", "{\"a\": }", kDocumentJsonLimits, "Invalid JSON at byte 7" },
        { "unterminated nesting", nested(10).substr(0, 15), kDocumentJsonLimits, "Invalid JSON at byte 16" },
    };
    for (const Refused &c : cases) {
        try {
            parseJsonText(c.text, c.limits);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message().toStdString(), c.message) << c.name;
        }
        EXPECT_FALSE(tryParseJsonText(c.text, c.limits).has_value()) << c.name;
        try {
            // A bad text must throw here even if it is no list, such as 1e400. Returning false is
            // for valid texts of another kind.
            forEachJsonListItem(
                c.text, [](Json &&) {}, c.limits);
            ADD_FAILURE() << c.name << ": accepted item by item";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message().toStdString(), c.message) << c.name << ", item by item";
        }
    }
}

TEST(JsonText, ItemsOfAListAreTheParsedListsItems)
{
    const std::string lists[] = {
        "[]",
        R"([{"id": 1, "name": "a\"b\u00e9", "tags": ["x", {"deep": [1, 2.5, -3, 18446744073709551615]}]},)"
        R"( 7, "text", null, true, [], {}, [[1], {"k": {}}], {"id": 2, "id": 3, "z": 0, "a": {"a": 1, "a": [2]}}])",
        " [ 1 ] ",
    };
    for (const std::string &text : lists) {
        std::vector<Json> items;
        EXPECT_TRUE(forEachJsonListItem(text, [&items](Json &&item) { items.push_back(std::move(item)); })) << text;
        // The same values, members in the same order (a repeated key keeps its first place).
        EXPECT_EQ(Json(items).dump(), parseJsonText(text).dump()) << text;
    }
    // The list holds char pointers, so each turn builds its own string. "[1]" with its quotes is a
    // JSON string, not a list. A false result must also mean that no item was handed over.
    for (const std::string text : { R"({"a": [1, 2]})", "5", R"("[1]")", "null" }) {
        int handed = 0;
        EXPECT_FALSE(forEachJsonListItem(text, [&handed](Json &&) { ++handed; })) << text;
        EXPECT_EQ(handed, 0) << text;
    }
}

TEST(JsonText, AcceptsValuesUpToTheLimitsAndBracketsInsideStrings)
{
    // 128 and 32 levels are the deepest accepted; the refusals tested above start at 129 and 33.
    EXPECT_EQ(parseJsonText(nested(128)).dump(), nested(128));
    EXPECT_EQ(parseJsonText(nested(32), kLinkJsonLimits).dump(), nested(32));
    // Brackets and escaped quotes inside strings are not nesting.
    const std::string text = "{\"a\":\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}";
    // 500 + 1 + 500 characters: the escaped quote decodes to one. Counted as nesting, the brackets
    // would far exceed the limit of 32.
    EXPECT_EQ(parseJsonText(text, kLinkJsonLimits)["a"].get<std::string>().size(), 1001U);
    // 1 + 62 + 1 = 64 bytes and one level, so both limits are met exactly.
    const std::string exact = "[" + std::string(62, ' ') + "]";
    EXPECT_TRUE(parseJsonText(exact, JsonLimits { 1, 64 }).is_array());
}

TEST(JsonText, PassesValuesThroughTheCallerCallback)
{
    // Returning false for a key event makes the library drop that member together with its value.
    const Json::parser_callback_t dropSecrets = [](int, Json::parse_event_t event, Json &parsed) {
        return !(event == Json::parse_event_t::key && parsed == "secret");
    };
    EXPECT_EQ(parseJsonText(R"({"a":1,"secret":2})", kDocumentJsonLimits, dropSecrets).dump(), R"({"a":1})");
}

// The library's own reading of a text: its value, or the message the reader gives for its error.
std::string libraryReading(const std::string &text)
{
    // parse_error derives from Json::exception and has to be caught first, or a syntax error would
    // get the range message.
    try {
        return Json::parse(text).dump();
    } catch (const Json::parse_error &error) {
        return "Invalid JSON at byte " + std::to_string(error.byte);
    } catch (const Json::exception &) {
        return "Invalid JSON: number out of range";
    }
}

// The types of a map's members: an unsigned and a signed number print alike.
std::string memberTypes(const Json &value)
{
    // Stays empty for anything but a map and for a map without members, which the caller takes as
    // nothing to compare.
    std::string types;
    if (value.is_object()) {
        for (const auto &[name, member] : value.items()) {
            types += name + ":" + std::to_string(int(member.type())) + " ";
        }
    }
    return types;
}

TEST(JsonText, FlatMapsReadAsTheLibraryReadsThem)
{
    // Some integers step just over the 64-bit edges: 18446744073709551616 is 2^64, and
    // -9223372036854775809 is one below the signed minimum; the library reads both as doubles. For
    // a repeated key the last value wins, so {"a":1,"b":2,"a":3} dumps as {"a":3,"b":2}.
    const std::string texts[] = {
        R"({})",
        " \t\r\n{ \"a\" : \"b\" , \"c\":1 }\n ",
        R"({"v":"2","ps":"JP","add":"vm.example.com","port":443,"aid":0,"tls":"tls","x":true,"y":false,"z":null})",
        R"({"a":"\"\\\/\b\f\n\r\t","b":"\u0041\u00e9\u4E2d\ud83d\ude00\u0000"})",
        "{\"name\":\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x87\xaf\xf0\x9f\x87\xb5\"}",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":0,"b":-0,"c":-7,"d":999999999999999999,"e":-999999999999999999})",
        R"({"a":9999999999999999999,"b":18446744073709551616,"c":-9223372036854775808,"d":-9223372036854775809})",
        R"({"a":1.5,"b":1e2,"c":2E-1,"d":-0.0})",
        R"({"a":{"b":1},"c":[1,2]})",
        // Texts the library refuses: each is reported as the library reports it.
        "", " ", "{", "}", R"({"a"})", R"({"a":})", R"({"a":1,})", R"({,})", R"({"a":1}x)", R"({"a":1}{})",
        R"({"a":01})", R"({"a":-})", R"({"a":--1})", R"({"a":1.})", R"({"a":tru})", R"({"a":truex})",
        R"({"a":nul})", R"({a:1})", R"({'a':1})", R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\ud83d"})",
        R"({"a":"\ud83dx"})", R"({"a":"\ud83d\u0041"})", R"({"a":"\ude00"})", R"({"a":"b)", "{\"a\":\"\x01\"}",
        "{\"a\":\"\xc0\x80\"}", "{\"a\":\"\xe0\x80\x80\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}",
        "{\"a\":\"\xf5\x80\x80\x80\"}", "{\"a\":\"\xe6\x97\"}", "{\"a\":\"\x80\"}", "\xef\xbb\xbf{\"a\":1}",
        "{\"a\":1\f}", "{\"a\":1\v}", std::string("{\"a\":\"\0\"}", 8), R"({"a":1e400})",
    };
    for (const std::string &text : texts) {
        std::string reading;
        std::string types;
        try {
            const Json value = parseJsonText(text, kLinkJsonLimits);
            reading = value.dump();
            types = memberTypes(value);
        } catch (const FormatError &error) {
            reading = error.message().toStdString();
        }
        // Values and errors both end up as text, so accepting what the library refuses shows as a
        // mismatch too.
        EXPECT_EQ(reading, libraryReading(text)) << text;
        // Types are compared only for accepted maps with members; Json::parse would throw on a
        // refused text.
        if (const auto expected = tryParseJsonText(text, JsonLimits {}); expected && !types.empty()) {
            EXPECT_EQ(types, memberTypes(Json::parse(text))) << text;
        }
    }
}

TEST(JsonNumbers, IntegerPartsOfNumbersFromOutsideStayInRange)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    // Fractions are cut toward zero, so -7.9 gives -7 and not -8. Numbers out of range stop at the
    // nearer end: 18446744073709551615 gives kMax, where a plain cast would give -1, and 9.3e18
    // lies just above the maximum of about 9.22e18.
    const std::vector<std::pair<const char *, qint64>> cases {
        { "42", 42 },
        { "-7.9", -7 },
        { "120.99", 120 },
        { "9223372036854775807", kMax },
        { "18446744073709551615", kMax },
        { "-9223372036854775808", kMin },
        { "6.6e112", kMax },
        { "-1e30", kMin },
        { "9.3e18", kMax },
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(jsonIntegerPart(parseJsonText(text)), expected) << text;
    }
}

} // namespace
} // namespace vesk
