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
        const QByteArray text = documentText(value);
        EXPECT_EQ(std::string(text.constData(), static_cast<std::size_t>(text.size())), libraryText(value))
            << libraryText(value);
    }
}

} // namespace
} // namespace vesk::core_config
