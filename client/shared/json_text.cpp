#include "client/shared/json_text.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/json_nesting.h"

#include <cstdint>
#include <optional>
#include <string>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

void checkSize(std::string_view text, JsonLimits limits)
{
    if (limits.maxBytes > 0 && text.size() > limits.maxBytes) {
        throw FormatError(u"Invalid JSON: the text is too large"_s);
    }
}

void checkLimits(std::string_view text, JsonLimits limits)
{
    checkSize(text, limits);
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

// The flat map most outside texts are (a share link's object, a geolocation answer, a small reply), read
// without the JSON library's lexer: that lexer keeps every byte it reads for its error messages and moves each
// through a large state machine, about 80 instructions a byte, which made a vmess link's small object cost
// about 40,000 instructions, more than translating the rest of the link. Only a text the library reads the
// same way is taken here: a map of texts, integers of up to 18 digits, true, false and null, with the
// library's white space, escapes and UTF-8 rules. Anything else (a nested value, a fraction, a long number, a
// text the library refuses) gives none, and the library reads the whole text again, with its own errors.
class FlatMapReader {
public:
    explicit FlatMapReader(std::string_view text)
        : m_text(text)
    { }

    std::optional<Json> read()
    {
        skipSpace();
        if (!take('{')) {
            return std::nullopt;
        }
        Json result = Json::object();
        auto &members = result.get_ref<Json::object_t &>();
        // A map that grows copies its members (their keys are const); a share link's object has about 15.
        members.reserve(kRoom);
        skipSpace();
        if (!take('}')) {
            while (true) {
                std::string key;
                if (!take('"') || !readString(key)) {
                    return std::nullopt;
                }
                skipSpace();
                if (!take(':')) {
                    return std::nullopt;
                }
                skipSpace();
                Json value;
                if (!readValue(value)) {
                    return std::nullopt;
                }
                // As the library's parser: a repeated key keeps its first place and takes the later value.
                if (Json *found = memberNamed(members, key)) {
                    *found = std::move(value);
                } else {
                    members.emplace_back(std::move(key), std::move(value));
                }
                skipSpace();
                if (take('}')) {
                    break;
                }
                if (!take(',')) {
                    return std::nullopt;
                }
                skipSpace();
            }
        }
        skipSpace();
        if (m_pos != m_text.size()) {
            return std::nullopt;
        }
        return result;
    }

private:
    static constexpr std::size_t kRoom = 16;

    static Json *memberNamed(Json::object_t &members, const std::string &key)
    {
        for (auto &[name, value] : members) {
            if (name == key) {
                return &value;
            }
        }
        return nullptr;
    }

    bool take(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    void skipSpace()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            ++m_pos;
        }
    }

    unsigned char byteAt(std::size_t pos) const
    {
        return pos < m_text.size() ? static_cast<unsigned char>(m_text[pos]) : 0;
    }

    // The length of the well-formed UTF-8 sequence of two to four bytes at `pos` (the library's table), 0
    // when there is none.
    std::size_t utf8SequenceAt(std::size_t pos) const
    {
        const unsigned char lead = byteAt(pos);
        const auto in = [this](std::size_t at, unsigned char low, unsigned char high) {
            const unsigned char b = byteAt(at);
            return b >= low && b <= high;
        };
        if (lead >= 0xC2 && lead <= 0xDF) {
            return in(pos + 1, 0x80, 0xBF) ? 2 : 0;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            return in(pos + 1, low, high) && in(pos + 2, 0x80, 0xBF) ? 3 : 0;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            return in(pos + 1, low, high) && in(pos + 2, 0x80, 0xBF) && in(pos + 3, 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    std::optional<char32_t> hexQuad()
    {
        if (m_pos + 4 > m_text.size()) {
            return std::nullopt;
        }
        char32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_text[m_pos++];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return std::nullopt;
            }
            value = value * 16 + char32_t(digit);
        }
        return value;
    }

    static void appendUtf8(std::string &out, char32_t code)
    {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // The escape after a backslash, appended; false for one the library refuses (or a lone surrogate).
    bool readEscape(std::string &out)
    {
        if (m_pos >= m_text.size()) {
            return false;
        }
        const char c = m_text[m_pos++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(c);
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        auto code = hexQuad();
        if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) {
            return false;
        }
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!take('\\') || !take('u')) {
                return false;
            }
            const auto low = hexQuad();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                return false;
            }
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUtf8(out, *code);
        return true;
    }

    // The rest of a string after its opening quote.
    bool readString(std::string &out)
    {
        std::size_t run = m_pos; // the bytes since the last escape, copied whole
        while (m_pos < m_text.size()) {
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                out.append(m_text.substr(run, m_pos - run));
                ++m_pos;
                return true;
            }
            if (c == '\\') {
                out.append(m_text.substr(run, m_pos - run));
                ++m_pos;
                if (!readEscape(out)) {
                    return false;
                }
                run = m_pos;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++m_pos;
            } else {
                const std::size_t length = utf8SequenceAt(m_pos);
                if (length == 0) {
                    return false;
                }
                m_pos += length;
            }
        }
        return false;
    }

    bool readLiteral(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word) {
            return false;
        }
        m_pos += word.size();
        return true;
    }

    // An integer as the library reads it: without a "-" an unsigned number, with one a signed number.
    bool readInteger(Json &value)
    {
        const bool negative = take('-');
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            ++m_pos;
        }
        const std::size_t digits = m_pos - start;
        // A leading zero, a fraction or an exponent follows the library's own rules; 18 digits always fit.
        if (digits == 0 || digits > 18 || (digits > 1 && m_text[start] == '0')) {
            return false;
        }
        if (m_pos < m_text.size() && (m_text[m_pos] == '.' || m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            return false;
        }
        std::uint64_t number = 0;
        for (std::size_t i = start; i < m_pos; ++i) {
            number = number * 10 + std::uint64_t(m_text[i] - '0');
        }
        if (negative) {
            value = -static_cast<Json::number_integer_t>(number);
        } else {
            value = static_cast<Json::number_unsigned_t>(number);
        }
        return true;
    }

    bool readValue(Json &value)
    {
        if (m_pos >= m_text.size()) {
            return false;
        }
        const char c = m_text[m_pos];
        if (c == '"') {
            ++m_pos;
            std::string text;
            if (!readString(text)) {
                return false;
            }
            value = std::move(text);
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return readInteger(value);
        }
        if (c == 't' && readLiteral("true")) {
            value = true;
            return true;
        }
        if (c == 'f' && readLiteral("false")) {
            value = false;
            return true;
        }
        if (c == 'n' && readLiteral("null")) {
            value = nullptr;
            return true;
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

Json parseJsonText(std::string_view text, JsonLimits limits, const Json::parser_callback_t &onValue)
{
    if (!onValue) {
        checkSize(text, limits);
        // A flat map nests one level, within every limit: its nesting needs no count of its own.
        if (auto flat = FlatMapReader(text).read()) {
            return std::move(*flat);
        }
    }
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
