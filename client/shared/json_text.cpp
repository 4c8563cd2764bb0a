#include "client/shared/json_text.h"

#include "client/core/errors/app_exception.h"

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

bool nestsDeeperThan(std::string_view json, int maxNesting)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNesting) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

Json parseJsonText(std::string_view text, int maxNesting)
{
    if (maxNesting > 0 && nestsDeeperThan(text, maxNesting)) {
        throw FormatError(u"Invalid JSON: nested too deeply"_s);
    }
    try {
        return Json::parse(text);
    } catch (const Json::parse_error &error) {
        throw FormatError(u"Invalid JSON at byte %1"_s.arg(static_cast<qulonglong>(error.byte)));
    } catch (const Json::exception &) {
        // Numbers beyond the double range are reported as another exception kind.
        throw FormatError(u"Invalid JSON: number out of range"_s);
    }
}

} // namespace vesk
