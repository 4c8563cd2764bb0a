#include "client/features/policy/config/document_text.h"

#include "client/shared/uri.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace vesk::core_config {
namespace {

constexpr int kIndentStep = 2;

// The library's own printer, for the rare values this writer leaves to it (floating-point numbers,
// binary values, strings that are no valid UTF-8), so that those come out exactly as it writes them.
void appendByLibrary(std::string &out, const Json &value, unsigned int indent)
{
    std::string text;
    auto adapter = std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(text);
    nlohmann::detail::serializer<Json> serializer(adapter, ' ', Json::error_handler_t::replace);
    serializer.dump(value, true, false, kIndentStep, indent);
    out += text;
}

void appendIndent(std::string &out, unsigned int indent)
{
    out.append(indent, ' ');
}

// A valid UTF-8 string in quotes: the quote, the backslash and control characters escaped the way
// the library escapes them, everything else copied.
void appendQuoted(std::string &out, const std::string &text)
{
    out.push_back('"');
    std::size_t runStart = 0;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text, runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned int>(c));
            out += escape;
            break;
        }
        }
    }
    out.append(text, runStart, size - runStart);
    out.push_back('"');
}

// Whether eight bytes are all printable ASCII other than the quote and the backslash, the bytes
// that go out unchanged. Each test is exact for "some byte is ...", so a word that passes needs no
// closer look.
bool isPlainWord(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto hasZeroByte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool nonAscii = (word & highs) != 0;
    const bool control = ((word - ones * 0x20) & ~word & highs) != 0; // some byte below 0x20
    return !nonAscii && !control && !hasZeroByte(word ^ (ones * '"')) && !hasZeroByte(word ^ (ones * '\\'));
}

// Length of the leading run of plain ASCII bytes (see isPlainWord) of `text`.
std::size_t plainPrefix(const std::string &text)
{
    std::size_t i = 0;
    const std::size_t size = text.size();
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (!isPlainWord(word)) {
            break;
        }
    }
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            break;
        }
    }
    return i;
}

void appendString(std::string &out, const std::string &text)
{
    const std::size_t plain = plainPrefix(text);
    if (plain == text.size()) {
        out.push_back('"');
        out += text;
        out.push_back('"');
        return;
    }
    if (!isValidUtf8(std::string_view(text).substr(plain))) {
        appendByLibrary(out, Json(text), 0);
        return;
    }
    appendQuoted(out, text);
}

template<typename Integer> void appendInteger(std::string &out, Integer value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The text in blocks small enough for the ordinary heap: one growing buffer of megabytes would be
// mapped afresh, and faulted in page by page, at each doubling.
class BlockSink {
public:
    static constexpr std::size_t kBlock = 60 * 1024;

    BlockSink() { m_current.reserve(kBlock + 4096); }
    std::string &text() { return m_current; }
    // Called between values: starts a new block once the current one is full.
    void settle()
    {
        if (m_current.size() >= kBlock) {
            m_size += m_current.size();
            m_done.push_back(std::move(m_current));
            m_current = std::string();
            m_current.reserve(kBlock + 4096);
        }
    }
    QByteArray take()
    {
        QByteArray bytes(static_cast<qsizetype>(m_size + m_current.size()), Qt::Uninitialized);
        char *at = bytes.data();
        for (const std::string &block : m_done) {
            std::memcpy(at, block.data(), block.size());
            at += block.size();
        }
        std::memcpy(at, m_current.data(), m_current.size());
        return bytes;
    }

private:
    std::string m_current;
    std::vector<std::string> m_done;
    std::size_t m_size = 0;
};

void appendValue(BlockSink &sink, const Json &value, unsigned int indent)
{
    std::string &out = sink.text();
    switch (value.type()) {
    case Json::value_t::object: {
        const auto &object = value.get_ref<const Json::object_t &>();
        if (object.empty()) {
            out += "{}";
            return;
        }
        const unsigned int inner = indent + kIndentStep;
        out += "{\n";
        bool first = true;
        for (const auto &[key, member] : object) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            appendIndent(out, inner);
            appendString(out, key);
            out += ": ";
            appendValue(sink, member, inner);
            sink.settle();
        }
        out.push_back('\n');
        appendIndent(out, indent);
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        const auto &array = value.get_ref<const Json::array_t &>();
        if (array.empty()) {
            out += "[]";
            return;
        }
        const unsigned int inner = indent + kIndentStep;
        out += "[\n";
        bool first = true;
        for (const Json &item : array) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            appendIndent(out, inner);
            appendValue(sink, item, inner);
            sink.settle();
        }
        out.push_back('\n');
        appendIndent(out, indent);
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        appendString(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        appendInteger(out, value.get<Json::number_integer_t>());
        return;
    case Json::value_t::number_unsigned:
        appendInteger(out, value.get<Json::number_unsigned_t>());
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
        appendByLibrary(out, value, indent);
        return;
    }
}

} // namespace

QByteArray documentText(const Json &document)
{
    BlockSink sink;
    appendValue(sink, document, 0);
    return sink.take();
}

} // namespace vesk::core_config
