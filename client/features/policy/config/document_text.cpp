#include "client/features/policy/config/document_text.h"

#include "client/shared/uri.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#endif

namespace vesk::core_config {
namespace {

constexpr unsigned int kIndentStep = 2;
// The first room of a document: most are single proxy entries of a few hundred bytes.
constexpr std::size_t kFirstRoom = 1024;

// Room and commit over a std::string, for texts that are kept apart from a document.
class StringOut {
public:
    explicit StringOut(std::string &text)
        : m_text(text)
    { }
    char *room(std::size_t count)
    {
        const std::size_t used = m_text.size();
        m_text.resize(used + count);
        return m_text.data() + used;
    }
    void commit(char *end) { m_text.resize(static_cast<std::size_t>(end - m_text.data())); }
    void append(std::string_view text) { m_text.append(text); }

private:
    std::string &m_text;
};

// The library's own printer, for the rare values this writer leaves to it (floating-point numbers,
// binary values, strings that are no valid UTF-8), so that those come out exactly as it writes them.
std::string libraryText(const Json &value, unsigned int indent)
{
    std::string text;
    auto adapter = std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(text);
    nlohmann::detail::serializer<Json> serializer(adapter, ' ', Json::error_handler_t::replace);
    serializer.dump(value, true, false, kIndentStep, indent);
    return text;
}

// The bytes that go out unchanged without a closer look: printable ASCII other than the quote and
// the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
    std::array<bool, 256> plain {};
    for (int c = 0x20; c < 0x80; ++c) {
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return plain;
}();

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at `at` is not plain. As signed bytes, both the control
// characters and the bytes from 0x80 on are less than 0x20.
unsigned int specialBytes(const char *at)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    return static_cast<unsigned int>(_mm_movemask_epi8(special));
}
#endif

// Length of the leading run of plain bytes of `text`.
std::size_t plainPrefix(std::string_view text)
{
    const std::size_t size = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    if (size >= 16) {
        for (; i + 16 <= size; i += 16) {
            if (const unsigned int mask = specialBytes(text.data() + i)) {
                return i + static_cast<std::size_t>(std::countr_zero(mask));
            }
        }
        // The last sixteen bytes, overlapping the ones already known to be plain.
        if (const unsigned int mask = i < size ? specialBytes(text.data() + size - 16) : 0) {
            return size - 16 + static_cast<std::size_t>(std::countr_zero(mask));
        }
        return size;
    }
#endif
    while (i < size && kPlainBytes[static_cast<unsigned char>(text[i])]) {
        ++i;
    }
    return i;
}

// A valid UTF-8 text from `from` on, escaped the way the library escapes it: the quote, the
// backslash and control characters; everything else is copied. At most six bytes per input byte.
char *writeEscaped(char *out, std::string_view text, std::size_t from)
{
    std::memcpy(out, text.data(), from);
    out += from;
    for (std::size_t i = from; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        switch (c) {
        case '"':
            *out++ = '"';
            break;
        case '\\':
            *out++ = '\\';
            break;
        case '\b':
            *out++ = 'b';
            break;
        case '\t':
            *out++ = 't';
            break;
        case '\n':
            *out++ = 'n';
            break;
        case '\f':
            *out++ = 'f';
            break;
        case '\r':
            *out++ = 'r';
            break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "u%04x", static_cast<unsigned int>(c));
            std::memcpy(out, escape, 5);
            out += 5;
            break;
        }
        }
    }
    return out;
}

// Copies `text` to `at` and returns the end (an empty view may hold no pointer at all).
char *copyTo(char *at, std::string_view text)
{
    if (!text.empty()) {
        std::memcpy(at, text.data(), text.size());
    }
    return at + text.size();
}

// `text` in quotes and escaped, followed by `after` (the ": " after a key).
template<typename Out> void appendString(Out &out, std::string_view text, std::string_view after = {})
{
    const std::size_t size = text.size();
    const std::size_t plain = plainPrefix(text);
    if (plain == size) {
        char *at = out.room(size + 2 + after.size());
        *at++ = '"';
        at = copyTo(at, text);
        *at++ = '"';
        out.commit(copyTo(at, after));
        return;
    }
    if (!isValidUtf8(text.substr(plain))) {
        out.append(libraryText(Json(std::string(text)), 0));
        out.append(after);
        return;
    }
    char *at = out.room(plain + (size - plain) * 6 + 2 + after.size());
    *at++ = '"';
    at = writeEscaped(at, text, plain);
    *at++ = '"';
    out.commit(copyTo(at, after));
}

} // namespace

TextBuffer::TextBuffer(TextBuffer &&other) noexcept
    : m_bytes(std::move(other.m_bytes))
    , m_data(std::exchange(other.m_data, nullptr))
    , m_used(std::exchange(other.m_used, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
{
    other.m_bytes = QByteArray();
}

TextBuffer &TextBuffer::operator=(TextBuffer &&other) noexcept
{
    if (this != &other) {
        m_bytes = std::move(other.m_bytes);
        other.m_bytes = QByteArray();
        m_data = std::exchange(other.m_data, nullptr);
        m_used = std::exchange(other.m_used, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void TextBuffer::grow(std::size_t count)
{
    reserve(std::max({ kFirstRoom, 2 * m_capacity, m_used + count }));
}

void TextBuffer::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity) {
        return;
    }
    // Growing a buffer that nobody shares keeps its bytes and, for mapped memory, moves its pages instead
    // of copying them. The bytes beyond the text are left as they are.
    m_bytes.reserve(static_cast<qsizetype>(capacity));
    m_bytes.resize(m_bytes.capacity());
    m_data = m_bytes.data();
    m_capacity = static_cast<std::size_t>(m_bytes.size());
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    // Memory this large is mapped afresh for every document and faulted in as it is written, page by page:
    // for tens of megabytes that took a fifth of the build. In pages of 2 MB it is a few dozen faults.
    constexpr std::size_t kHugePage = 2 * 1024 * 1024;
    if (m_capacity >= 8 * kHugePage) {
        const auto begin = (reinterpret_cast<std::uintptr_t>(m_data) + kHugePage - 1) & ~(kHugePage - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(m_data) + m_capacity) & ~(kHugePage - 1);
        if (end > begin) {
            madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
        }
    }
#endif
}

void TextBuffer::append(std::string_view text)
{
    commit(copyTo(room(text.size()), text));
}

QByteArray TextBuffer::toByteArray() const
{
    return QByteArray(m_data, static_cast<qsizetype>(m_used));
}

QByteArray TextBuffer::take()
{
    QByteArray text = std::move(m_bytes);
    m_bytes = QByteArray();
    text.resize(static_cast<qsizetype>(m_used));
    // Much room left over goes back (in place: nothing is copied).
    if (static_cast<std::size_t>(text.capacity()) - m_used > m_used / 8) {
        text.squeeze();
    }
    m_data = nullptr;
    m_used = 0;
    m_capacity = 0;
    return text;
}

DocumentWriter::DocumentWriter(unsigned int depth)
    : m_baseIndent(depth * kIndentStep)
{ }

unsigned int DocumentWriter::innerIndent() const
{
    return m_baseIndent + kIndentStep * static_cast<unsigned int>(m_emptyLevels.size());
}

void DocumentWriter::beginValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_emptyLevels.empty()) {
        return; // the writer's own value
    }
    // An item of the open array: ",\n" after an earlier one, then the indent.
    const bool first = m_emptyLevels.back();
    m_emptyLevels.back() = false;
    const unsigned int indent = innerIndent();
    char *at = m_text.room(indent + 2);
    if (!first) {
        *at++ = ',';
    }
    *at++ = '\n';
    std::memset(at, ' ', indent);
    m_text.commit(at + indent);
}

void DocumentWriter::key(std::string_view name)
{
    Q_ASSERT(!m_afterKey && !m_emptyLevels.empty());
    beginValue();
    appendString(m_text, name, ": ");
    m_afterKey = true;
}

void DocumentWriter::open(char bracket)
{
    beginValue();
    char *at = m_text.room(1);
    *at = bracket;
    m_text.commit(at + 1);
    m_emptyLevels.push_back(true);
}

void DocumentWriter::close(char bracket)
{
    Q_ASSERT(!m_afterKey && !m_emptyLevels.empty());
    const bool empty = m_emptyLevels.back();
    m_emptyLevels.pop_back();
    const unsigned int indent = empty ? 0 : innerIndent();
    char *at = m_text.room(indent + 2);
    if (!empty) {
        *at++ = '\n';
        std::memset(at, ' ', indent);
        at += indent;
    }
    *at++ = bracket;
    m_text.commit(at);
}

void DocumentWriter::beginObject()
{
    open('{');
}

void DocumentWriter::endObject()
{
    close('}');
}

void DocumentWriter::beginArray()
{
    open('[');
}

void DocumentWriter::endArray()
{
    close(']');
}

void DocumentWriter::string(std::string_view text)
{
    beginValue();
    appendString(m_text, text);
}

void DocumentWriter::quoted(std::string_view jsonText)
{
    beginValue();
    m_text.append(jsonText);
}

void DocumentWriter::preformatted(std::initializer_list<std::string_view> parts)
{
    beginValue();
    for (const std::string_view part : parts) {
        m_text.append(part);
    }
}

void DocumentWriter::integer(qint64 number)
{
    beginValue();
    char *at = m_text.room(24);
    m_text.commit(std::to_chars(at, at + 24, number).ptr);
}

void DocumentWriter::boolean(bool flag)
{
    beginValue();
    m_text.append(flag ? std::string_view("true") : std::string_view("false"));
}

void DocumentWriter::value(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object:
        beginObject();
        for (const auto &[name, member] : value.get_ref<const Json::object_t &>()) {
            key(name);
            this->value(member);
        }
        endObject();
        return;
    case Json::value_t::array:
        beginArray();
        for (const Json &item : value.get_ref<const Json::array_t &>()) {
            this->value(item);
        }
        endArray();
        return;
    case Json::value_t::string:
        string(value.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        boolean(value.get<bool>());
        return;
    case Json::value_t::number_integer:
        integer(value.get<Json::number_integer_t>());
        return;
    case Json::value_t::number_unsigned: {
        beginValue();
        char *at = m_text.room(24);
        m_text.commit(std::to_chars(at, at + 24, value.get<Json::number_unsigned_t>()).ptr);
        return;
    }
    case Json::value_t::null:
        beginValue();
        m_text.append("null");
        return;
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
        beginValue();
        m_text.append(libraryText(value, innerIndent()));
        return;
    }
}

QByteArray DocumentWriter::text() const
{
    return m_text.toByteArray();
}

void DocumentWriter::reserve(std::size_t more)
{
    m_text.reserve(m_text.size() + more);
}

QByteArray DocumentWriter::takeText()
{
    return m_text.take();
}

std::string quotedText(std::string_view text)
{
    std::string quoted;
    StringOut out(quoted);
    appendString(out, text);
    return quoted;
}

} // namespace vesk::core_config
