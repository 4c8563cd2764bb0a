/*
 * Percent-encodes the parts of a URI and joins them into one string. The public encoders share one
 * byte loop and differ in the predicate and flags they hand to it. The loop works on UTF-8 bytes,
 * so a character outside ASCII becomes several escapes. The URI writer encodes user info, query
 * and fragment itself, so callers pass these raw, while scheme and host are copied as they stand.
 */
#include "client/features/deployment/models/share_link_writer.h"

#include <QByteArray>
#include <QStringList>

namespace vesk::deployment::detail {

namespace {

bool isUnreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || c == '.' || c == '~';
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void escape(QByteArray &out, unsigned char byte)
{
    static const char kHex[] = "0123456789ABCDEF";
    out.append('%');
    out.append(kHex[byte >> 4]);
    out.append(kHex[byte & 0x0f]);
}

template<typename Keep>
QString encode(const QString &text, Keep keep, bool keepEscapes = false, bool spaceAsPlus = false)
{
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    // An escape turns one byte into three, so this is the largest possible result and the buffer
    // need not grow.
    out.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // The length test keeps both digit reads inside the buffer. In user info, "%41" passes
        // through whole, while a "%4" at the end of the text fails the test and becomes "%254".
        if (keepEscapes && c == '%' && i + 2 < bytes.size() && isHex(bytes[i + 1]) && isHex(bytes[i + 2])) {
            out.append(bytes.mid(i, 3));
            i += 2;
        } else if (spaceAsPlus && c == ' ') {
            out.append('+');
        } else if (keep(c)) {
            out.append(c);
        } else {
            // The cast keeps the shift in escape from working on a negative char: é is the bytes
            // C3 A9 and comes out as "%C3%A9".
            escape(out, static_cast<unsigned char>(c));
        }
    }
    return QString::fromLatin1(out);
}

bool isComponentChar(char c)
{
    return isUnreserved(c) || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
}

} // namespace

QString encodeUriComponent(const QString &text)
{
    return encode(text, isComponentChar);
}

QString encodeFormComponent(const QString &text)
{
    return encode(text, isComponentChar, false, true);
}

QString encodeUserInfo(const QString &text)
{
    return encode(
        text, [](char c) { return isUnreserved(c) || c == ':'; }, true);
}

QString encodeFragment(const QString &text)
{
    return encode(text, [](char c) { return isUnreserved(c) || QByteArrayView("!$&'()*+,;=:@/?").contains(c); });
}

QString writeShareUri(const ShareUri &uri)
{
    QString out = uri.scheme + QStringLiteral("://") + encodeUserInfo(uri.userInfo) + QLatin1Char('@');
    out += uri.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + uri.host + QLatin1Char(']') : uri.host;
    const bool defaultPort = (uri.scheme == QLatin1String("http") && uri.port == 80)
        || (uri.scheme == QLatin1String("https") && uri.port == 443);
    if (!defaultPort) {
        out += QLatin1Char(':') + QString::number(uri.port);
    }
    if (!uri.query.empty()) {
        QStringList items;
        for (const auto &[key, value] : uri.query) {
            items.append(encodeFormComponent(key) + QLatin1Char('=') + encodeFormComponent(value));
        }
        out += QLatin1Char('?') + items.join(QLatin1Char('&'));
    }
    out += QLatin1Char('#') + encodeFragment(uri.fragment);
    return out;
}

} // namespace vesk::deployment::detail
