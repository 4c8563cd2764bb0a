#include "client/core/diagnostics/connection_log.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace vesk {

namespace {

// The rules are regular expressions applied in order to the whole text. Each one runs only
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

// Share links: every scheme the app reads as a node whatever follows; any other scheme (one the app does
// not read, or http) when user information follows it or a long base64 payload (a whole link encoded).
// "://" counts as written, JSON-escaped (":\/\/") and percent-encoded ("%3A%2F%2F").
const QRegularExpression &shareLinks()
{
    static const QRegularExpression expression = [] {
        const QString mark = QStringLiteral(R"((?::\/\/|:\\/\\/|%3A%2F%2F))");
        const QString scheme = QStringLiteral(R"([a-z][a-z0-9+.-]*)");
        return compiled(QStringLiteral(R"((?:ss|ssr|vmess|vless|trojan|hysteria2?|hy2|tuic|socks5?|snell|anytls|)"
                                       R"(mieru|sudoku|masque|trusttunnel|ssh|wireguard|wg))")
                + mark + QStringLiteral(R"([^\s"<>]+)") + QStringLiteral(R"(|https?://[^\s/?#@"<>]+@[^\s"<>]+)")
                + QStringLiteral("|") + scheme + mark + QStringLiteral(R"([^\s/?#@"<>]+(?:@|%40)[^\s"<>]+)")
                + QStringLiteral("|") + scheme + mark
                + QStringLiteral(R"([a-z0-9][a-z0-9+/=_-]{15,}(?![a-z0-9+/=_.:@-])[^\s"<>]*)"),
            kCaseless);
    }();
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

// Not bound to word boundaries on purpose: "proxy_password=..." is caught through "password". Every
// spelling the expression allows is listed, so that the scan finds each place it can match.
constexpr std::array<QLatin1String, 35> kSecretKeys = { QLatin1String("password"), QLatin1String("passwd"),
    QLatin1String("secret"), QLatin1String("token"), QLatin1String("access_token"), QLatin1String("refresh_token"),
    QLatin1String("apikey"), QLatin1String("api_key"), QLatin1String("api-key"), QLatin1String("authorization"),
    QLatin1String("privatekey"), QLatin1String("private_key"), QLatin1String("private-key"), QLatin1String("psk"),
    QLatin1String("presharedkey"), QLatin1String("preshared_key"), QLatin1String("preshared-key"),
    QLatin1String("pre_sharedkey"), QLatin1String("pre_shared_key"), QLatin1String("pre_shared-key"),
    QLatin1String("pre-sharedkey"), QLatin1String("pre-shared_key"), QLatin1String("pre-shared-key"),
    QLatin1String("uuid"), QLatin1String("auth"), QLatin1String("authstr"), QLatin1String("auth_str"),
    QLatin1String("auth-str"), QLatin1String("pbk"), QLatin1String("sid"), QLatin1String("access-token"),
    QLatin1String("refresh-token"), QLatin1String("accesstoken"), QLatin1String("refreshtoken"),
    QLatin1String("passphrase") };

// Keys in any case and with "_", "-" or nothing between their words; quotes may be JSON-escaped, and a
// JSON-escaped quoted value is taken whole.
const QRegularExpression &keyValues()
{
    static const QRegularExpression expression
        = compiled(QStringLiteral(R"((\\?["']?(?:password|passwd|passphrase|secret|token|(?:access|refresh)[_-]?token|)"
                                  R"(api[_-]?key|authorization|private[_-]?key|psk|pre[_-]?shared[_-]?key|uuid|)"
                                  R"(auth(?:[_-]?str)?|pbk|sid)\\?["']?\s*[:=]\s*))"
                                  R"((?:\\"(?:[^"\\]|\\[^"])*\\"|"[^"]*"|'[^']*'|[^\s&,;]+))"),
            kCaseless);
    return expression;
}

// Cookie headers carry sessions; the whole rest of the line goes.
const QRegularExpression &cookies()
{
    static const QRegularExpression expression
        = compiled(QStringLiteral(R"(((?:set-)?cookie[ \t]*:[ \t]*)[^\r\n]+)"), kCaseless);
    return expression;
}

// The user id of a vmess node under the key "id" of its decoded payload ({"id":"..."}); other UUIDs
// (request and device ids) stay readable.
const QRegularExpression &userIds()
{
    static const QRegularExpression expression
        = compiled(QStringLiteral(R"((id\\?["']?\s*[:=]\s*\\?["']?)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-)"
                                  R"([0-9a-f]{12})"),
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

// The places of either of two characters, in order (two plain searches are much cheaper than a scan
// that compares every character). Each character is searched for again only once passed.
class EitherCharacter {
public:
    EitherCharacter(QStringView text, QChar first, QChar second)
        : m_text(text)
        , m_chars { first, second }
    { }

    // The next place from `from` on (never less than an earlier `from`), or -1.
    qsizetype next(qsizetype from)
    {
        qsizetype found = -1;
        for (int i = 0; i < 2; ++i) {
            if (m_at[i] == kUnknown || (m_at[i] >= 0 && m_at[i] < from)) {
                m_at[i] = m_text.indexOf(m_chars[i], from);
            }
            if (m_at[i] >= 0 && (found < 0 || m_at[i] < found)) {
                found = m_at[i];
            }
        }
        return found;
    }

private:
    static constexpr qsizetype kUnknown = -2;
    QStringView m_text;
    QChar m_chars[2];
    qsizetype m_at[2] = { kUnknown, kUnknown };
};

qsizetype indexOfWord(QStringView text, QLatin1String word)
{
    const char lower = word.front().toLatin1();
    if (lower == 's' || lower == 'k' || lower < 'a' || lower > 'z') {
        // Letters that two non-ASCII characters also match: compare at every place.
        for (qsizetype at = 0; at + word.size() <= text.size(); ++at) {
            if (wordAt(text, at, word)) {
                return at;
            }
        }
        return -1;
    }
    EitherCharacter letters(text, QLatin1Char(lower), QLatin1Char(char(lower - 'a' + 'A')));
    for (qsizetype at = letters.next(0); at >= 0; at = letters.next(at + 1)) {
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
    if (end <= floor) {
        return -1;
    }
    // Most places end in a character no word ends in: compare that first.
    const QChar last = text[end - 1];
    qsizetype start = -1;
    for (QLatin1String word : words) {
        const qsizetype begin = end - word.size();
        if (begin >= floor && (start < 0 || begin < start) && sameLetter(last, word.back().toLatin1())
            && wordAt(text, begin, word)) {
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

// A mark of a link: "://", ":\/\/" or "%3A%2F%2F" (any case); its length, or 0.
qsizetype linkMarkAt(QStringView text, qsizetype at)
{
    if (text[at] == u':') {
        if (at + 2 < text.size() && text[at + 1] == u'/' && text[at + 2] == u'/') {
            return 3;
        }
        if (at + 4 < text.size() && text[at + 1] == u'\\' && text[at + 2] == u'/' && text[at + 3] == u'\\'
            && text[at + 4] == u'/') {
            return 5;
        }
        return 0;
    }
    if (text[at] == u'%' && wordAt(text, at, QLatin1String("%3a%2f%2f"))) {
        return 9;
    }
    return 0;
}

// Characters a scheme may hold as the caseless expression sees them (U+017F and U+212A are letters).
bool mayBeSchemeCharacter(QChar c)
{
    const char16_t unit = c.unicode();
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9')
        || unit == u'+' || unit == u'.' || unit == u'-' || unit == 0x017F || unit == 0x212A;
}

bool mayBePayloadCharacter(QChar c)
{
    return mayBeSchemeCharacter(c) || c == u'/' || c == u'=' || c == u'_';
}

// Whether user information may follow a mark: an "@" or "%40" before white space or the end of the host.
bool userInformationMayFollow(QStringView text, qsizetype from)
{
    for (qsizetype at = from; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c == u'@' || (c == u'%' && at + 2 < text.size() && text[at + 1] == u'4' && text[at + 2] == u'0')) {
            return true;
        }
        if (isAsciiSpace(c) || c == u'/' || c == u'?' || c == u'#' || c == u'"' || c == u'<' || c == u'>') {
            return false;
        }
    }
    return false;
}

// A place where the link rule may match: the scheme characters before a mark (`start`) and the mark
// (`mark`), found from `from` on. The mark is followed by anything when the app reads a scheme ending
// there, else by user information or at least 16 payload characters. Every match begins in such a
// stretch; `start` is -1 when there is none.
struct LinkCandidate {
    qsizetype start = -1;
    qsizetype mark = -1;
};

LinkCandidate nextLinkCandidate(QStringView text, qsizetype from)
{
    EitherCharacter marks(text, u':', u'%');
    for (qsizetype at = marks.next(from); at >= 0; at = marks.next(at + 1)) {
        const qsizetype length = linkMarkAt(text, at);
        if (length == 0) {
            continue;
        }
        qsizetype start = at;
        while (start > from && mayBeSchemeCharacter(text[start - 1])) {
            --start;
        }
        if (start == at) {
            continue;
        }
        const qsizetype body = at + length;
        qsizetype payload = body;
        while (payload < text.size() && mayBePayloadCharacter(text[payload])) {
            ++payload;
        }
        if (longestWordBefore(text, at, kLinkSchemes, start) >= 0 || userInformationMayFollow(text, body)
            || payload - body >= 16) {
            return { start, at };
        }
    }
    return {};
}

// The link rule, tried only where a candidate stands: anchored at each place of its scheme characters in
// turn, so the first match is the one a search from the left would find.
QString redactLinks(const QString &text)
{
    QString result;
    qsizetype done = 0;
    bool replaced = false;
    qsizetype from = 0;
    for (LinkCandidate candidate = nextLinkCandidate(text, from); candidate.start >= 0;
         candidate = nextLinkCandidate(text, from)) {
        from = candidate.mark + 1;
        for (qsizetype at = candidate.start; at < candidate.mark; ++at) {
            const QRegularExpressionMatch match = shareLinks().match(
                text, at, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            if (!match.hasMatch()) {
                continue;
            }
            if (!replaced) {
                result.reserve(text.size());
                replaced = true;
            }
            result += QStringView(text).mid(done, at - done);
            result += QLatin1String("[proxy link redacted]");
            done = match.capturedEnd();
            from = done;
            break;
        }
    }
    if (!replaced) {
        return text;
    }
    result += QStringView(text).mid(done);
    return result;
}

// The first place where a UUID may begin, or -1.
qsizetype firstUuid(QStringView text)
{
    for (qsizetype at = text.indexOf(u'-', 8); at >= 0; at = text.indexOf(u'-', at + 1)) {
        bool hex = true;
        for (qsizetype i = at - 8; i < at && hex; ++i) {
            hex = isxdigit(text[i].unicode() < 0x80 ? int(text[i].unicode()) : 0) != 0;
        }
        if (hex) {
            return at - 8;
        }
    }
    return -1;
}

enum class AddressRule { UserInformation, WebAddress };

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

// The secret keys by their last letter, so that a separator is compared only with the keys that can
// end before it.
const std::array<std::vector<QLatin1String>, 26> &secretKeysByLastLetter()
{
    static const auto table = [] {
        std::array<std::vector<QLatin1String>, 26> byLetter;
        for (QLatin1String key : kSecretKeys) {
            byLetter[std::size_t(key.back().toLatin1() - 'a')].push_back(key);
        }
        return byLetter;
    }();
    return table;
}

// longestWordBefore() over the secret keys.
qsizetype longestSecretKeyBefore(QStringView text, qsizetype end, qsizetype floor)
{
    if (end <= floor) {
        return -1;
    }
    const char16_t last = text[end - 1].unicode();
    char letter = 0;
    if (last < 0x80 && ((last | 0x20) >= 'a' && (last | 0x20) <= 'z')) {
        letter = char(last | 0x20);
    } else if (last == 0x017F) {
        letter = 's';
    } else if (last == 0x212A) {
        letter = 'k';
    } else {
        return -1;
    }
    qsizetype start = -1;
    for (QLatin1String key : secretKeysByLastLetter()[std::size_t(letter - 'a')]) {
        const qsizetype begin = end - key.size();
        if (begin >= floor && (start < 0 || begin < start) && wordAt(text, begin, key)) {
            start = begin;
        }
    }
    return start;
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
    if (keyEnd > floor && text[keyEnd - 1] == u'\\') {
        --keyEnd;
    }
    return longestSecretKeyBefore(text, keyEnd, floor);
}

// The key-value rule, tried only where a key stands before a ":" or "=". The separator decides
// where a match can begin, so the expression runs anchored there.
QString redactKeyValues(const QString &text)
{
    QString result;
    qsizetype done = 0;
    bool replaced = false;
    EitherCharacter separators(text, u':', u'=');
    for (qsizetype at = separators.next(0); at >= 0; at = separators.next(at + 1)) {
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
    result = redactLinks(result);
    result = replaceFrom(result, userInformation(), firstAddress(result, AddressRule::UserInformation),
        [](QString &out, const QRegularExpressionMatch &match) {
            out += match.capturedView(1);
            out += QLatin1String("[redacted]@");
        });
    result = replaceFrom(result, credentials(), firstCredentials(result),
        [](QString &out, const QRegularExpressionMatch &) { out += QLatin1String("[credentials redacted]"); });
    result = replaceFrom(result, cookies(), indexOfWord(result, QLatin1String("cookie")),
        [](QString &out, const QRegularExpressionMatch &match) {
            out += match.capturedView(1);
            out += QLatin1String("[redacted]");
        });
    result = redactKeyValues(result);
    // Rare enough that the whole line is searched once a UUID is in it.
    result = replaceFrom(
        result, userIds(), firstUuid(result) >= 0 ? 0 : -1, [](QString &out, const QRegularExpressionMatch &match) {
            out += match.capturedView(1);
            out += QLatin1String("[redacted]");
        });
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
