#include "client/core/diagnostics/connection_log.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <array>

namespace vesk {

namespace {

// The six rules are regular expressions applied in order to the whole text. Each one runs only
// from the first place where it can match, found by a cheap scan; ordinary lines skip most rules.
// The scans may find places where the expression then does not match, never the reverse.

constexpr auto kCaseless = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;

// Compiled once per process; QRegularExpression may be shared between threads for matching.
QRegularExpression compiled(const QString &pattern, QRegularExpression::PatternOptions options)
{
    QRegularExpression expression(pattern, options);
    expression.optimize();
    return expression;
}

const QRegularExpression &escapeSequences()
{
    static const QRegularExpression expression
        = compiled(QStringLiteral(R"(\x1B\[[0-?]*[ -/]*[@-~])"), QRegularExpression::UseUnicodePropertiesOption);
    return expression;
}

// Share links of every scheme the app reads as a node; http and https only when they carry user
// information (a proxy link with credentials; a plain web address is left to the last rule).
constexpr std::array<QLatin1String, 20> kLinkSchemes
    = { QLatin1String("ss"), QLatin1String("ssr"), QLatin1String("vmess"), QLatin1String("vless"),
          QLatin1String("trojan"), QLatin1String("hysteria"), QLatin1String("hysteria2"), QLatin1String("hy2"),
          QLatin1String("tuic"), QLatin1String("socks"), QLatin1String("socks5"), QLatin1String("snell"),
          QLatin1String("anytls"), QLatin1String("mieru"), QLatin1String("sudoku"), QLatin1String("masque"),
          QLatin1String("trusttunnel"), QLatin1String("ssh"), QLatin1String("wireguard"), QLatin1String("wg") };

const QRegularExpression &shareLinks()
{
    static const QRegularExpression expression = compiled(
        QStringLiteral(R"((?:ss|ssr|vmess|vless|trojan|hysteria2?|hy2|tuic|socks5?|snell|anytls|mieru|sudoku|masque|)"
                       R"(trusttunnel|ssh|wireguard|wg)://[^\s"<>]+)"
                       R"(|https?://[^\s/?#@"<>]+@[^\s"<>]+)"),
        kCaseless);
    return expression;
}

const QRegularExpression &userInformation()
{
    static const QRegularExpression expression = compiled(QStringLiteral(R"((https?://)[^\s/@]+@)"), kCaseless);
    return expression;
}

const QRegularExpression &credentials()
{
    static const QRegularExpression expression
        = compiled(QStringLiteral(R"((?:Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)"), kCaseless);
    return expression;
}

// Not bound to word boundaries on purpose: "proxy_password=..." is caught through "password".
constexpr std::array<QLatin1String, 14> kSecretKeys = { QLatin1String("password"), QLatin1String("passwd"),
    QLatin1String("secret"), QLatin1String("token"), QLatin1String("access_token"), QLatin1String("refresh_token"),
    QLatin1String("apikey"), QLatin1String("api_key"), QLatin1String("api-key"), QLatin1String("authorization"),
    QLatin1String("private-key"), QLatin1String("psk"), QLatin1String("pre-shared-key"), QLatin1String("uuid") };

const QRegularExpression &keyValues()
{
    static const QRegularExpression expression = compiled(
        QStringLiteral(R"((["']?(?:password|passwd|secret|token|access_token|refresh_token|api[_-]?key|authorization|)"
                       R"(private-key|psk|pre-shared-key|uuid)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s&,;]+))"),
        kCaseless);
    return expression;
}

const QRegularExpression &webAddresses()
{
    static const QRegularExpression expression = compiled(QStringLiteral(R"(https?://[^\s"<>]+)"), kCaseless);
    return expression;
}

// Whitespace as the expressions see it (Unicode white space), or more.
bool mayBeSpace(QChar c)
{
    return c.isSpace() || c.unicode() == 0x180E;
}

// Whitespace as the expressions see it, or less.
bool isAsciiSpace(QChar c)
{
    return c == u' ' || (c.unicode() >= 0x09 && c.unicode() <= 0x0D);
}

// Whether `c` matches the lower-case ASCII character `lower` without regard to case, as the
// expressions compare (which also take U+017F for "s" and U+212A for "k").
bool sameLetter(QChar c, char lower)
{
    const char16_t unit = c.unicode();
    if (lower < 'a' || lower > 'z') {
        return unit == char16_t(lower);
    }
    if (unit < 0x80) {
        return (unit | 0x20) == lower;
    }
    return (lower == 's' && unit == 0x017F) || (lower == 'k' && unit == 0x212A);
}

bool wordAt(QStringView text, qsizetype at, QLatin1String word)
{
    if (at < 0 || at + word.size() > text.size()) {
        return false;
    }
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (!sameLetter(text[at + i], word[i].toLatin1())) {
            return false;
        }
    }
    return true;
}

bool endsWithAt(QStringView text, qsizetype end, QLatin1String word)
{
    return wordAt(text, end - word.size(), word);
}

qsizetype indexOfWord(QStringView text, QLatin1String word)
{
    for (qsizetype at = 0; at + word.size() <= text.size(); ++at) {
        if (wordAt(text, at, word)) {
            return at;
        }
    }
    return -1;
}

// Where the longest of `words` that ends at `end` and begins at `floor` or later begins, or -1.
template<std::size_t N>
qsizetype longestWordBefore(
    QStringView text, qsizetype end, const std::array<QLatin1String, N> &words, qsizetype floor = 0)
{
    qsizetype start = -1;
    for (QLatin1String word : words) {
        const qsizetype begin = end - word.size();
        if (begin >= floor && (start < 0 || begin < start) && wordAt(text, begin, word)) {
            start = begin;
        }
    }
    return start;
}

// Whether after `from` an "@" comes before any of `stops` or white space, with at least one
// character before it.
bool userInformationAt(QStringView text, qsizetype from, QStringView stops)
{
    qsizetype at = from;
    while (at < text.size() && text[at] != u'@' && !isAsciiSpace(text[at]) && !stops.contains(text[at])) {
        ++at;
    }
    return at > from && at < text.size() && text[at] == u'@';
}

// The next "://" from `from` on, or -1 (a search for ":" is much cheaper than one for the text).
qsizetype nextMark(QStringView text, qsizetype from)
{
    for (qsizetype at = text.indexOf(u':', from); at >= 0; at = text.indexOf(u':', at + 1)) {
        if (at + 2 < text.size() && text[at + 1] == u'/' && text[at + 2] == u'/') {
            return at;
        }
    }
    return -1;
}

enum class AddressRule { ShareLink, UserInformation, WebAddress };

// The first place where the rule may match, or -1.
qsizetype firstAddress(QStringView text, AddressRule rule)
{
    qsizetype first = -1;
    auto note = [&first](qsizetype start) {
        if (start >= 0 && (first < 0 || start < first)) {
            first = start;
        }
    };
    for (qsizetype mark = nextMark(text, 0); mark >= 0; mark = nextMark(text, mark + 1)) {
        const qsizetype web = endsWithAt(text, mark, QLatin1String("https")) ? mark - 5
            : endsWithAt(text, mark, QLatin1String("http"))                  ? mark - 4
                                                                             : -1;
        switch (rule) {
        case AddressRule::ShareLink: {
            note(longestWordBefore(text, mark, kLinkSchemes));
            note(web >= 0 && userInformationAt(text, mark + 3, u"/?#\"<>") ? web : -1);
            break;
        }
        case AddressRule::UserInformation:
            note(web >= 0 && userInformationAt(text, mark + 3, u"/") ? web : -1);
            break;
        case AddressRule::WebAddress:
            note(web);
            break;
        }
    }
    return first;
}

bool isQuote(QChar c)
{
    return c == u'"' || c == u'\'';
}

// Where the longest key before the separator at `separator` begins (at `floor` or later), or -1.
// A match of the key-value rule begins there (or at a quote just before it, which the replacement
// keeps either way).
qsizetype keyValueStart(QStringView text, qsizetype separator, qsizetype floor)
{
    qsizetype keyEnd = separator;
    while (keyEnd > floor && mayBeSpace(text[keyEnd - 1])) {
        --keyEnd;
    }
    if (keyEnd > floor && isQuote(text[keyEnd - 1])) {
        --keyEnd;
    }
    return longestWordBefore(text, keyEnd, kSecretKeys, floor);
}

// The key-value rule, tried only where a key stands before a ":" or "=". The separator decides
// where a match can begin, so the expression runs anchored there.
QString redactKeyValues(const QString &text)
{
    QString result;
    qsizetype done = 0;
    bool replaced = false;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (text[at] != u':' && text[at] != u'=') {
            continue;
        }
        const qsizetype start = keyValueStart(text, at, done);
        if (start < 0) {
            continue;
        }
        const QRegularExpressionMatch match = keyValues().match(
            text, start, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
        if (!match.hasMatch()) {
            continue;
        }
        if (!replaced) {
            result.reserve(text.size());
            replaced = true;
        }
        result += QStringView(text).mid(done, start - done);
        result += match.capturedView(1);
        result += QLatin1String("[redacted]");
        done = match.capturedEnd();
        at = done - 1;
    }
    if (!replaced) {
        return text;
    }
    result += QStringView(text).mid(done);
    return result;
}

qsizetype firstCredentials(QStringView text)
{
    const qsizetype bearer = indexOfWord(text, QLatin1String("bearer"));
    const qsizetype basic = indexOfWord(text, QLatin1String("basic"));
    if (bearer < 0 || basic < 0) {
        return std::max(bearer, basic);
    }
    return std::min(bearer, basic);
}

// Replaces every match from `from` on with what `replacement` appends.
template<typename Replacement>
QString replaceFrom(const QString &text, const QRegularExpression &expression, qsizetype from, Replacement replacement)
{
    if (from < 0) {
        return text;
    }
    QRegularExpressionMatchIterator matches = expression.globalMatch(text, from);
    if (!matches.hasNext()) {
        return text;
    }
    QString result;
    result.reserve(text.size());
    qsizetype done = 0;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += QStringView(text).mid(done, match.capturedStart() - done);
        replacement(result, match);
        done = match.capturedEnd();
    }
    result += QStringView(text).mid(done);
    return result;
}

} // namespace

QString ConnectionLog::redact(const QString &text)
{
    QString result = replaceFrom(
        text, escapeSequences(), text.indexOf(QChar(0x1B)), [](QString &, const QRegularExpressionMatch &) {});
    result = replaceFrom(result, shareLinks(), firstAddress(result, AddressRule::ShareLink),
        [](QString &out, const QRegularExpressionMatch &) { out += QLatin1String("[proxy link redacted]"); });
    result = replaceFrom(result, userInformation(), firstAddress(result, AddressRule::UserInformation),
        [](QString &out, const QRegularExpressionMatch &match) {
            out += match.capturedView(1);
            out += QLatin1String("[redacted]@");
        });
    result = replaceFrom(result, credentials(), firstCredentials(result),
        [](QString &out, const QRegularExpressionMatch &) { out += QLatin1String("[credentials redacted]"); });
    result = redactKeyValues(result);
    // A web address keeps its scheme and host only; one that does not parse is replaced whole.
    result = replaceFrom(result, webAddresses(), firstAddress(result, AddressRule::WebAddress),
        [](QString &out, const QRegularExpressionMatch &match) {
            const QUrl url(match.captured(), QUrl::StrictMode);
            if (url.isValid() && !url.scheme().isEmpty()) {
                out += url.scheme();
                out += QLatin1String("://");
                out += url.host();
                out += QLatin1String("/[redacted]");
            } else {
                out += QLatin1String("[URL redacted]");
            }
        });
    return result;
}

} // namespace vesk
