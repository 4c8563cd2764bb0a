#include "client/shared/json_text.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/json_nesting.h"

using namespace Qt::StringLiterals;

namespace vesk {

Json parseJsonText(std::string_view text, JsonLimits limits, const Json::parser_callback_t &onValue)
{
    if (limits.maxBytes > 0 && text.size() > limits.maxBytes) {
        throw FormatError(u"Invalid JSON: the text is too large"_s);
    }
    if (limits.maxNesting > 0 && jsonNestsDeeperThan(text, limits.maxNesting)) {
        throw FormatError(u"Invalid JSON: nested too deeply"_s);
    }
    try {
        return Json::parse(text, onValue);
    } catch (const Json::parse_error &error) {
        throw FormatError(u"Invalid JSON at byte %1"_s.arg(static_cast<qulonglong>(error.byte)));
    } catch (const Json::exception &) {
        // Numbers beyond the double range are reported as another exception kind.
        throw FormatError(u"Invalid JSON: number out of range"_s);
    }
}

std::optional<Json> tryParseJsonText(std::string_view text, JsonLimits limits)
{
    try {
        return parseJsonText(text, limits);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

} // namespace vesk
