#include "client/shared/json_text.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/json_nesting.h"

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

void checkLimits(std::string_view text, JsonLimits limits)
{
    if (limits.maxBytes > 0 && text.size() > limits.maxBytes) {
        throw FormatError(u"Invalid JSON: the text is too large"_s);
    }
    if (limits.maxNesting > 0 && jsonNestsDeeperThan(text, limits.maxNesting)) {
        throw FormatError(u"Invalid JSON: nested too deeply"_s);
    }
}

// Builds each item of a top-level list as the library's own parser builds a value (a repeated key keeps its
// first place and takes the later value), and hands it on once it is whole.
class ListItems {
public:
    using Number = Json::number_integer_t;
    using Unsigned = Json::number_unsigned_t;
    using Float = Json::number_float_t;
    using String = Json::string_t;
    using Binary = Json::binary_t;

    explicit ListItems(const std::function<void(Json &&)> &onItem)
        : m_onItem(onItem)
    { }

    bool isList() const { return m_isList; }

    bool null() { return put(Json()); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Number value) { return put(Json(value)); }
    bool number_unsigned(Unsigned value) { return put(Json(value)); }
    bool number_float(Float value, const String &) { return put(Json(value)); }
    bool string(String &value) { return put(Json(std::move(value))); }
    bool binary(Binary &value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t)
    {
        // A map outside any list is the whole text, which is no list.
        return m_depth++ == 0 || open(Json::object());
    }
    bool key(String &name)
    {
        if (!m_open.empty()) {
            m_member = &(*m_open.back())[name];
        }
        return true;
    }
    bool end_object() { return --m_depth == 0 || close(); }
    bool start_array(std::size_t)
    {
        if (m_depth++ == 0) {
            m_isList = true; // the list itself: its items are built one by one
            return true;
        }
        return open(Json::array());
    }
    bool end_array() { return --m_depth == 0 || close(); }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error)
    {
        // As the library's parser reports its errors.
        if ((error.id / 100) % 100 == 1) {
            throw FormatError(u"Invalid JSON at byte %1"_s.arg(
                static_cast<qulonglong>(static_cast<const Json::parse_error &>(error).byte)));
        }
        throw FormatError(u"Invalid JSON: number out of range"_s);
    }

private:
    // A value that is not a list or a map: an item of the list, a member or an element of the item being
    // built, or (outside any list) the whole text, which is no list.
    bool put(Json value)
    {
        if (m_depth == 0 || !m_isList) {
            return true;
        }
        if (m_open.empty()) {
            m_onItem(std::move(value));
        } else if (m_open.back()->is_array()) {
            m_open.back()->push_back(std::move(value));
        } else if (m_member) {
            *m_member = std::move(value);
            m_member = nullptr;
        }
        return true;
    }

    bool open(Json container)
    {
        if (!m_isList) {
            return true; // the text is no list: it is only read to its end
        }
        if (m_open.empty()) {
            m_item = std::move(container);
            m_open.push_back(&m_item);
        } else if (m_open.back()->is_array()) {
            m_open.back()->push_back(std::move(container));
            m_open.push_back(&m_open.back()->back());
        } else {
            *m_member = std::move(container);
            m_open.push_back(m_member);
            m_member = nullptr;
        }
        return true;
    }

    bool close()
    {
        if (!m_isList) {
            return true;
        }
        m_open.pop_back();
        if (m_open.empty()) {
            m_onItem(std::move(m_item));
            m_item = Json();
        }
        return true;
    }

    const std::function<void(Json &&)> &m_onItem;
    std::vector<Json *> m_open; // the containers of the item being built, outermost first
    Json *m_member = nullptr; // where the value after a key goes
    Json m_item;
    int m_depth = 0;
    bool m_isList = false;
};

} // namespace

Json parseJsonText(std::string_view text, JsonLimits limits, const Json::parser_callback_t &onValue)
{
    checkLimits(text, limits);
    try {
        return Json::parse(text, onValue);
    } catch (const Json::parse_error &error) {
        throw FormatError(u"Invalid JSON at byte %1"_s.arg(static_cast<qulonglong>(error.byte)));
    } catch (const Json::exception &) {
        // Numbers beyond the double range are reported as another exception kind.
        throw FormatError(u"Invalid JSON: number out of range"_s);
    }
}

bool forEachJsonListItem(std::string_view text, const std::function<void(Json &&item)> &onItem, JsonLimits limits)
{
    checkLimits(text, limits);
    ListItems items(onItem);
    try {
        Json::sax_parse(text, &items);
    } catch (const Json::parse_error &error) {
        throw FormatError(u"Invalid JSON at byte %1"_s.arg(static_cast<qulonglong>(error.byte)));
    } catch (const Json::exception &) {
        throw FormatError(u"Invalid JSON: number out of range"_s);
    }
    return items.isList();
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
