#include "client/features/policy/config/document_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::core_config {
namespace {

// The library's own pretty printer: the reference this writer must match byte for byte.
std::string libraryText(const Json &value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string writtenText(const Json &value)
{
    DocumentWriter writer;
    writer.value(value);
    const QByteArray text = writer.text();
    return std::string(text.constData(), static_cast<std::size_t>(text.size()));
}

TEST(DocumentText, MatchesTheLibraryPrinterByteForByte)
{
    const std::string invalidUtf8 = std::string("ok\xC3(\xFF") + "\xED\xA0\x80" + "end";
    const std::string controls = std::string("a\0b", 3) + "\x01\x08\t\n\x0B\x0C\r\x1F\x7F\"\\/";
    Json nested = Json::object();
    nested["empty map"] = Json::object();
    nested["empty list"] = Json::array();
    nested["list"] = Json::array({ 1, -2, "x", Json::array(), Json::object({ { "k", nullptr } }) });
    nested["deep"] = Json::object({ { "a", Json::object({ { "b", Json::array({ true, false }) } }) } });

    const Json cases[] = {
        Json(),
        Json(true),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(0.1),
        Json(1e300),
        Json(-0.0),
        Json(3.0),
        Json("plain"),
        Json("中文 🚀 ünïcode"),
        Json(controls),
        Json(invalidUtf8),
        Json::object(),
        Json::array(),
        Json::object({ { controls, invalidUtf8 }, { "香港 01", 7890 } }),
        Json::binary({ 1, 2, 3 }),
        nested,
    };
    for (const Json &value : cases) {
        EXPECT_EQ(writtenText(value), libraryText(value)) << libraryText(value);
    }
}

TEST(DocumentText, PartsWrittenApartJoinAsOneValue)
{
    // {"list": [1, {"empty": [], "name": "x"}], "empty map": {}, "last": [true, "y\n"]}, with "list" and the
    // second item of "last" written by writers of their own.
    DocumentWriter list(1);
    list.beginArray();
    list.integer(1);
    list.beginObject();
    list.key("empty");
    list.beginArray();
    list.endArray();
    list.key("name");
    list.string("x");
    list.endObject();
    list.endArray();
    DocumentWriter item(2);
    item.quoted(quotedText("y\n"));
    // Taken in as text, as the translator's entries are.
    const auto textOf = [](const DocumentWriter &part) { return part.text().toStdString(); };
    const std::string listText = textOf(list);
    const std::string itemText = textOf(item);

    DocumentWriter writer;
    writer.beginObject();
    writer.key("list");
    writer.preformatted({ listText });
    writer.key("empty map");
    writer.beginObject();
    writer.endObject();
    writer.key("last");
    writer.beginArray();
    writer.boolean(true);
    writer.preformatted({ itemText });
    writer.endArray();
    writer.endObject();

    const Json expected
        = Json::parse(R"({"list": [1, {"empty": [], "name": "x"}], "empty map": {}, "last": [true, "y\n"]})");
    const QByteArray text = writer.text();
    EXPECT_EQ(std::string(text.constData(), static_cast<std::size_t>(text.size())), libraryText(expected));
}

TEST(DocumentText, EscapesAtEveryPlaceOfLongerTexts)
{
    // Texts are looked at in blocks of several bytes: a character to escape or a non-ASCII one at
    // each place, in texts shorter, as long as and longer than such blocks.
    for (const std::size_t size : { 7, 8, 9, 15, 16, 17, 31, 32, 33, 40 }) {
        for (std::size_t place = 0; place < size; ++place) {
            for (const std::string_view special : { "\"", "\\", "\x01", "\x7F", "é", "\xFF" }) {
                std::string text(size, 'a');
                text.replace(place, 1, special);
                EXPECT_EQ(writtenText(Json(text)), libraryText(Json(text))) << size << " " << place;
            }
        }
    }
}

} // namespace
} // namespace vesk::core_config
