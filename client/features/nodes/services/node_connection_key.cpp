/*
 * Turns a node into a key by writing a value that describes its connection as canonical JSON text
 * and hashing that text. nodeConnectionKey chooses the value, appendCanonical walks it
 * recursively, and sha256Hex digests the result. The writers share only the output string passed
 * down by reference, so separate calls do not affect each other. Changing any byte they write,
 * even the order of members, changes the keys, which then no longer match keys made before.
 */
#include "client/features/nodes/services/node_connection_key.h"

#include "client/features/policy/services/proxy_link_parser.h"
#include "client/shared/json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

void appendHex4(std::string &out, unsigned value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kDigits[(value >> shift) & 0xF]);
    }
}

// A JSON string: only the quotation mark, the backslash and control characters are escaped;
// "/" and non-ASCII characters stand as they are.
void appendString(std::string &out, std::string_view text)
{
    out.push_back('"');
    for (const char c : text) {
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
        default:
            // Without the cast, a platform with signed char would see the bytes of non-ASCII
            // characters as negative and escape them too.
            if (static_cast<unsigned char>(c) < 0x20) {
                appendHex4(out, static_cast<unsigned char>(c));
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// Map keys sort by UTF-16 code units, not by UTF-8 bytes: the two orders differ for characters
// above U+FFFF against those from U+E000 to U+FFFF.
std::u16string sortKey(const std::string &key)
{
    return QString::fromStdString(key).toStdU16String();
}

// Members of an object are reordered but items of an array are not, so two arrays that differ only
// in order give different text.
void appendCanonical(std::string &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        // Holds pointers into the object, so values are not copied, and each sort key is converted
        // once rather than at every comparison.
        std::vector<std::pair<std::u16string, const Json::object_t::value_type *>> members;
        members.reserve(value.size());
        for (const auto &member : value.get_ref<const Json::object_t &>()) {
            members.emplace_back(sortKey(member.first), &member);
        }
        // For example, U+1F600 starts with unit 0xD83D and goes before U+FF5E, although its first
        // UTF-8 byte, F0, is above EF.
        std::sort(members.begin(), members.end(),
            [](const auto &left, const auto &right) { return left.first < right.first; });
        out.push_back('{');
        bool first = true;
        for (const auto &[key, member] : members) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendString(out, member->first);
            out.push_back(':');
            appendCanonical(out, member->second);
        }
        out.push_back('}');
        break;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto &item : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendCanonical(out, item);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::string:
        appendString(out, value.get_ref<const std::string &>());
        break;
    default:
        // Numbers, booleans and null in their usual compact form.
        out += value.dump();
        break;
    }
}

QString sha256Hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // Cannot happen with the built-in digest; a key of zeros still compares consistently.
        return QString(64, QLatin1Char('0'));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    QString hex;
    hex.reserve(static_cast<qsizetype>(length) * 2);
    // SHA-256 sets the length to 32, which gives 64 digits; a byte 0xA7 becomes "a7".
    for (unsigned int i = 0; i < length; ++i) {
        hex.append(QLatin1Char(kDigits[digest[i] >> 4]));
        hex.append(QLatin1Char(kDigits[digest[i] & 0xF]));
    }
    return hex;
}

} // namespace

QString nodeConnectionKey(const Node &node)
{
    Json value;
    try {
        value = ProxyLinkParser::parse(node);
        // Dropped before hashing, so renaming a node keeps its key.
        value.erase("name");
    } catch (const std::exception &) {
        const QString link = node.link.trimmed();
        const auto hash = link.indexOf(u'#');
        // A string value is written in quotes, so this text starts with a quotation mark and
        // cannot equal that of an object, which starts with "{".
        value = toUtf8(hash < 0 ? link : link.left(hash));
    }
    std::string text;
    text.reserve(256);
    appendCanonical(text, value);
    return sha256Hex(text);
}

} // namespace vesk
