/*
 * Checks the texts given for node parameters and converts them to typed JSON values and back.
 * NodeFormValues holds the raw texts; a NodeParameterField describes one option, and its decode()
 * trims, tests for emptiness, parses by type and checks the format, while encode() goes the other
 * way. A failed check is a FormatError with a bilingual message, and an empty optional text is
 * none, not an error. Neither decode() nor check() looks at `when`, so a caller that wants hidden
 * fields left out asks visible() first.
 */
#include "client/features/nodes/models/node_parameter_field.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/shared/uri.h"

#include <QRegularExpression>

#include <limits>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

constexpr qint64 kDefaultIntegerMax = 2147483647;

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool allHex(QStringView text)
{
    for (const QChar c : text) {
        if (!isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

// One port 1–65535, parsed as a form integer.
std::optional<qint64> parsePortNumber(QStringView text)
{
    const auto value = parseFormInteger(text);
    if (!value || *value < 1 || *value > 65535) {
        return std::nullopt;
    }
    return value;
}

// "a" or "a-b" with a ≤ b, each checked by `number`.
template<typename Parse> bool isNumberOrPair(QStringView text, Parse number, bool pairRequired)
{
    // The minus sign is the separator, so "-5" splits into an empty part and "5" and fails on the
    // empty one. "8443-8453" passes, "8453-8443" fails on the order, and "1-2-3" has too many
    // parts.
    const auto parts = text.split(u'-');
    if (parts.size() == 1) {
        return !pairRequired && number(parts[0]).has_value();
    }
    if (parts.size() != 2) {
        return false;
    }
    const auto first = number(parts[0]);
    const auto second = number(parts[1]);
    return first && second && *first <= *second;
}

bool isAddressWithPrefix(QStringView text, bool allowV4, bool allowV6, bool prefixRequired)
{
    const auto parts = text.split(u'/');
    if (parts.size() > 2 || (prefixRequired && parts.size() != 2)) {
        return false;
    }
    const std::string address = parts[0].toString().toStdString();
    int maxPrefix = 0;
    if (allowV4 && isIpv4Literal(address)) {
        maxPrefix = 32;
    } else if (allowV6 && isIpv6Literal(address)) {
        maxPrefix = 128;
    } else {
        return false;
    }
    if (parts.size() == 2) {
        const auto prefix = parseFormInteger(parts[1]);
        return prefix && *prefix >= 0 && *prefix <= maxPrefix;
    }
    return true;
}

// Picks the check by the field's format name. A name with no branch here accepts every text, so a
// format added to the schema needs its branch to take effect.
bool passesFormat(const QString &format, const QString &text)
{
    // Most fields have no format; every choice of every link is checked.
    if (format.isEmpty()) {
        return true;
    }
    if (format == u"server") {
        for (const QChar c : text) {
            if (c.isSpace() || c == u'/' || c == u'@' || c == u'?' || c == u'#') {
                return false;
            }
        }
        return !text.contains(u"://");
    }
    if (format == u"uuid") {
        static const QRegularExpression uuid(
            u"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"_s);
        return uuid.match(text).hasMatch();
    }
    if (format == u"key32") {
        const auto bytes = decodeLenientBase64(text);
        return bytes && bytes->size() == 32;
    }
    if (format == u"base64") {
        const auto bytes = decodeLenientBase64(text);
        return bytes && !bytes->isEmpty();
    }
    // Whole bytes in hexadecimal, at most eight of them: "6ba85179" passes, "6ba" fails because
    // three digits do not fill whole bytes.
    if (format == u"short-id") {
        return allHex(text) && text.size() % 2 == 0 && text.size() <= 16;
    }
    // Colons between the bytes are optional; what counts is that 64 digits remain, the 32 bytes of
    // a SHA-256 digest.
    if (format == u"fingerprint") {
        QString digits = text;
        digits.remove(u':');
        return digits.size() == 64 && allHex(digits);
    }
    if (format == u"ipv4") {
        return isAddressWithPrefix(text, true, false, false);
    }
    if (format == u"ipv6") {
        return isAddressWithPrefix(text, false, true, false);
    }
    if (format == u"cidr") {
        return isAddressWithPrefix(text, true, true, true);
    }
    // An empty item fails, so "443,8443-8453" passes while "443,,80" or a trailing comma does not.
    if (format == u"ports") {
        for (const auto item : QStringView(text).split(u',')) {
            const auto trimmed = item.trimmed();
            if (trimmed.isEmpty() || !isNumberOrPair(trimmed, parsePortNumber, false)) {
                return false;
            }
        }
        return true;
    }
    if (format == u"port-range") {
        return isNumberOrPair(QStringView(text).trimmed(), parsePortNumber, true);
    }
    if (format == u"range") {
        const auto positive = [](QStringView part) -> std::optional<qint64> {
            const auto value = parseFormInteger(part);
            return value && *value > 0 ? value : std::nullopt;
        };
        return isNumberOrPair(text, positive, false);
    }
    // The unit and the space before it are optional: "100", "100 Mbps" and "1.5Gbps" pass, "100
    // MB" does not.
    if (format == u"bandwidth") {
        static const QRegularExpression bandwidth(u"^[0-9]+(\\.[0-9]+)?(\\s*[kKmMgGtT]?[bB]ps)?$"_s);
        return bandwidth.match(text).hasMatch();
    }
    // Two x, two p and four v in any order, for example "xpxvvpvv".
    if (format == u"table") {
        return text.size() == 8 && text.count(u'x') == 2 && text.count(u'p') == 2 && text.count(u'v') == 4;
    }
    return true;
}

bool isHeaderTokenChar(QChar c)
{
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
        return true;
    }
    return QStringView(u"!#$%&'*+-.^_|~`").contains(c);
}

// Reads one header per line and splits at the first equals sign only, so "X-Token=a=b" gives the
// value "a=b". Spaces around the name are dropped, those in the value are kept.
Json decodeHeaders(const QString &text)
{
    const QString perLine = u"One Header=value per line / 每行填写 Header=value"_s;
    Json headers = Json::object();
    const auto lines = QStringView(text).split(u'\n');
    for (auto line : lines) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const auto eq = line.indexOf(u'=');
        if (eq < 1) {
            throw FormatError(perLine);
        }
        const auto name = line.left(eq).trimmed();
        if (name.isEmpty()) {
            throw FormatError(perLine);
        }
        // This also refuses a line such as "Host: a=b", whose name would be "Host: a", since a
        // colon is no token character.
        for (const QChar c : name) {
            if (!isHeaderTokenChar(c)) {
                throw FormatError(perLine);
            }
        }
        const std::string nameUtf8 = name.toString().toStdString();
        // Without this test the assignment below would silently keep the last of two values.
        if (headers.contains(nameUtf8)) {
            throw FormatError(u"Duplicate header / 请求头重复"_s);
        }
        headers[nameUtf8] = line.mid(eq + 1).toString().toStdString();
    }
    return headers;
}

} // namespace

QString nodeFieldTypeText(NodeFieldType type)
{
    switch (type) {
    case NodeFieldType::text:
        return u"NodeFieldType.text"_s;
    case NodeFieldType::integer:
        return u"NodeFieldType.integer"_s;
    case NodeFieldType::boolean:
        return u"NodeFieldType.boolean"_s;
    case NodeFieldType::choice:
        return u"NodeFieldType.choice"_s;
    case NodeFieldType::strings:
        return u"NodeFieldType.strings"_s;
    case NodeFieldType::bytes:
        return u"NodeFieldType.bytes"_s;
    case NodeFieldType::headers:
        return u"NodeFieldType.headers"_s;
    }
    return {};
}

NodeFormValues::NodeFormValues(std::initializer_list<std::pair<QString, QString>> entries)
{
    for (const auto &[key, text] : entries) {
        set(key, text);
    }
}

std::optional<QString> NodeFormValues::value(const QString &key) const
{
    for (const auto &entry : m_entries) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return std::nullopt;
}

void NodeFormValues::reserve(std::size_t count)
{
    m_entries.reserve(count);
}

// Keeps each key once. Order counts for the defaulted ==, so two forms with the same texts set in
// a different order compare unequal.
void NodeFormValues::set(const QString &key, const QString &text)
{
    for (auto &entry : m_entries) {
        if (entry.first == key) {
            entry.second = text;
            return;
        }
    }
    m_entries.emplace_back(key, text);
}

// White space goes first, then the sign, then the base prefix. "-0x10" gives -16; "- 5" gives none
// because the space after the sign is no digit, and "0x" alone gives none because it is too short
// to select base 16 and x is no decimal digit.
std::optional<qint64> parseFormInteger(QStringView text)
{
    text = text.trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text = text.mid(2);
    }
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // Accumulate as a negative number so that the 64-bit minimum fits.
    qint64 value = 0;
    const qint64 limit = std::numeric_limits<qint64>::min();
    for (const QChar c : text) {
        int digit = -1;
        if (c >= u'0' && c <= u'9') {
            digit = c.unicode() - u'0';
        } else if (base == 16 && c >= u'a' && c <= u'f') {
            digit = c.unicode() - u'a' + 10;
        } else if (base == 16 && c >= u'A' && c <= u'F') {
            digit = c.unicode() - u'A' + 10;
        }
        if (digit < 0) {
            return std::nullopt;
        }
        // The bound is tested before multiplying, since signed overflow is undefined. At
        // -922337203685477580 in base 10 a further 8 is allowed and lands on the minimum, while a
        // 9 makes the quotient -922337203685477579 and is refused.
        if (value < (limit + digit) / base) {
            return std::nullopt;
        }
        value = value * base - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
        // out of range.
        if (value == limit) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

namespace {

// A non-empty choice text, trimmed as decode trims it.
void checkChoice(const NodeParameterField &field, const QString &text)
{
    if (!field.options.contains(text)) {
        throw FormatError(u"Select a supported value / 请选择支持的值"_s);
    }
    field.validateFormat(text);
}

} // namespace

void NodeParameterField::validateFormat(const QString &text) const
{
    if (!passesFormat(format, text)) {
        throw FormatError(u"Invalid "_s + format + u" / 格式无效"_s);
    }
}

// Types other than choice are checked by decoding and dropping the result. The choice path repeats
// decode's trimming and empty handling, so a change to those steps must be made in both places.
void NodeParameterField::check(const QString &input) const
{
    if (type != NodeFieldType::choice) {
        decode(input);
        return;
    }
    const QString text = secret ? input : input.trimmed();
    if (text.isEmpty()) {
        if (required) {
            throw FormatError(u"Required / 必填"_s);
        }
        return;
    }
    checkChoice(*this, text);
}

std::optional<Json> NodeParameterField::decode(const QString &input) const
{
    // Spaces can be part of a password, so a secret made only of spaces counts as filled in,
    // whereas another field's text would become empty.
    const QString text = secret ? input : input.trimmed();
    if (text.isEmpty()) {
        if (required) {
            throw FormatError(u"Required / 必填"_s);
        }
        return std::nullopt;
    }
    switch (type) {
    case NodeFieldType::integer: {
        const auto value = parseFormInteger(text);
        if (!value || *value < min || (max && *value > *max)) {
            throw FormatError(u"Integer / 整数 %1–%2"_s.arg(min).arg(max.value_or(kDefaultIntegerMax)));
        }
        return Json(*value);
    }
    case NodeFieldType::boolean:
        if (text == u"true" || text == u"1" || text == u"tls" || text == u"yes" || text == u"on") {
            return Json(true);
        }
        if (text == u"false" || text == u"0" || text == u"no" || text == u"off") {
            return Json(false);
        }
        throw FormatError(u"Boolean / 布尔值"_s);
    case NodeFieldType::choice:
        checkChoice(*this, text);
        return toJson(text);
    case NodeFieldType::bytes: {
        const auto parts = QStringView(text).split(u',');
        Json list = Json::array();
        for (const auto part : parts) {
            const auto value = parseFormInteger(part.trimmed());
            if (!value || *value < 0 || *value > 255) {
                // Null marks a bad part, so this case and a wrong count share the one error below.
                list = nullptr;
                break;
            }
            list.push_back(*value);
        }
        if (list.is_null() || list.size() != 3) {
            throw FormatError(u"Three bytes, 0–255 / 三个 0–255 整数"_s);
        }
        return list;
    }
    case NodeFieldType::strings: {
        static const QRegularExpression separators(u"[,\\r\\n]+"_s);
        Json list = Json::array();
        // A run of commas and line breaks separates once and blank items are dropped, so "a,,b"
        // gives two entries and a lone comma gives an empty list rather than none.
        for (const auto &part : text.split(separators)) {
            const QString item = part.trimmed();
            if (item.isEmpty()) {
                continue;
            }
            validateFormat(item);
            list.push_back(toUtf8(item));
        }
        return list;
    }
    case NodeFieldType::headers:
        return decodeHeaders(text);
    case NodeFieldType::text:
        validateFormat(text);
        // The value is encoded again from its decoded bytes, so different spellings of one key end
        // as the same text. validateFormat above has already shown that the text decodes, which is
        // why `bytes` is used without a test.
        if (format == u"key32" || format == u"base64") {
            const auto bytes = decodeLenientBase64(text);
            return Json(encodeBase64(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())),
                key.startsWith(u"reality-opts.")));
        }
        return toJson(text);
    }
    return std::nullopt;
}

// Undoes decode: a list becomes comma-separated text and a map one name=value line per entry.
// [0,0,0] gives "0,0,0", which decode reads back.
QString NodeParameterField::encode(const std::optional<Json> &value) const
{
    if (!value || value->is_null()) {
        return {};
    }
    if (value->is_array()) {
        QStringList items;
        for (const auto &item : *value) {
            items << jsonText(item);
        }
        return items.join(u',');
    }
    if (value->is_object()) {
        QStringList lines;
        for (const auto &[name, item] : value->items()) {
            lines << fromUtf8(name) + u'=' + jsonText(item);
        }
        return lines.join(u'\n');
    }
    return jsonText(*value);
}

// Compares the other field's form text exactly and untrimmed; an absent key hides this field. Only
// that one field is looked at, not whether it is visible itself.
bool NodeParameterField::visible(const NodeFormValues &values) const
{
    if (!when) {
        return true;
    }
    const auto current = values.value(*when);
    return current && whenValues.contains(*current);
}

} // namespace vesk
