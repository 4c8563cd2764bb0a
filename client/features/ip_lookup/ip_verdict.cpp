/*
 * Turns the value the page script returned into a verdict, or into nothing when a part of it does
 * not fit. resultFromPage() takes the address, the type and the score in turn, each through a
 * strict parser, and gives up at the first that fails. The address serves only as a check that the
 * page saw a public exit; it is not part of the result.
 */
#include "client/features/ip_lookup/ip_verdict.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

namespace {

// A number is accepted as well as a string: the score 35 is dumped as the text 35. Strings are
// taken out first because a dump would wrap them in quotes.
QString textOf(const Json &value)
{
    if (value.is_string()) {
        return fromUtf8(value.get<std::string>()).trimmed();
    }
    if (value.is_null()) {
        return QString();
    }
    return fromUtf8(value.dump()).trimmed();
}

// Only the plain forms: Qt would also read shorthand forms such as "1.2.3" that no page means as an address.
std::optional<QHostAddress> parseAddress(const QString &text)
{
    static const QRegularExpression ipv4(u"^\\d{1,3}(\\.\\d{1,3}){3}$"_s);
    static const QRegularExpression ipv6(u"^[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*$"_s);
    if (!ipv4.match(text).hasMatch() && !ipv6.match(text).hasMatch()) {
        return std::nullopt;
    }
    QHostAddress address;
    if (!address.setAddress(text)) {
        return std::nullopt;
    }
    return address;
}

// Whitespace is removed inside the label too, so a space or line break between its parts makes no
// difference. An unlisted label yields no key, and with it no verdict.
std::optional<QString> typeKey(const QString &text)
{
    QString compact = text;
    compact.remove(QRegularExpression(u"\\s"_s));
    if (compact == u"IDC机房IP"_s || compact == u"机房IP"_s) {
        return u"idc"_s;
    }
    if (compact == u"家庭宽带IP"_s || compact == u"住宅IP"_s) {
        return u"home"_s;
    }
    return std::nullopt;
}

std::optional<int> score(const QString &text, bool ippure)
{
    // The ippure form needs the percent sign and ignores what follows it; the ping0 form can do
    // without the sign but allows nothing after it. So 35% with a note behind it gives 35 for
    // ippure and nothing for ping0.
    static const QRegularExpression ippureForm(u"^(\\d{1,3})%"_s);
    static const QRegularExpression ping0Form(u"^(\\d{1,3})\\s*%?$"_s);
    const QRegularExpressionMatch match = (ippure ? ippureForm : ping0Form).match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const int value = match.captured(1).toInt();
    if (value > 100) {
        return std::nullopt;
    }
    return value;
}

bool inV4(quint32 address, const char *network, int prefix)
{
    const quint32 base = QHostAddress(QString::fromLatin1(network)).toIPv4Address();
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return (address & mask) == (base & mask);
}

bool inV6(const Q_IPV6ADDR &address, const Q_IPV6ADDR &network, int prefix)
{
    for (int bit = 0; bit < prefix; bit += 8) {
        const int bits = std::min(8, prefix - bit);
        // The last round may compare fewer than eight bits. Prefix 3 gives the mask 0xE0, so a
        // first byte of 0x20 to 0x3F lies within 2000::/3.
        const quint8 mask = quint8(0xff << (8 - bits));
        if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isPublicAddress(const QHostAddress &address)
{
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast()) {
        return false;
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        const quint32 first = v4 >> 24;
        if (first == 0 || first == 10 || first == 127 || first >= 224) {
            return false;
        }
        // Of 192.0.0.0/16 only the IETF protocol assignments and the first documentation block are
        // special-use; the rest of it is ordinary allocated space.
        static const std::pair<const char *, int> reserved[] = { { "100.64.0.0", 10 }, { "169.254.0.0", 16 },
            { "172.16.0.0", 12 }, { "192.168.0.0", 16 }, { "192.0.0.0", 24 }, { "192.0.2.0", 24 }, { "198.18.0.0", 15 },
            { "198.51.100.0", 24 }, { "203.0.113.0", 24 } };
        for (const auto &[network, prefix] : reserved) {
            if (inV4(v4, network, prefix)) {
                return false;
            }
        }
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        if (!address.scopeId().isEmpty()) {
            return false;
        }
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        const Q_IPV6ADDR global = QHostAddress(u"2000::"_s).toIPv6Address();
        const Q_IPV6ADDR documentation = QHostAddress(u"2001:db8::"_s).toIPv6Address();
        return inV6(v6, global, 3) && !inV6(v6, documentation, 32);
    }
    return false;
}

std::optional<NodeIPBrowserResult> resultFromPage(const Json &value, const QString &source)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const bool ippure = source == u"ippure"_s;
    const std::optional<QHostAddress> address = parseAddress(textOf(value.value("ip", Json())));
    if (!address || !isPublicAddress(*address)) {
        return std::nullopt;
    }
    if (ippure && address->protocol() != QAbstractSocket::IPv4Protocol) {
        return std::nullopt;
    }
    const Json type = value.value("type", Json());
    const std::optional<QString> key = typeKey(type.is_string() ? fromUtf8(type.get<std::string>()) : QString());
    if (!key) {
        return std::nullopt;
    }
    const std::optional<int> risk = score(textOf(value.value("score", Json())), ippure);
    if (!risk) {
        return std::nullopt;
    }
    return NodeIPBrowserResult { *key, *risk, source };
}

} // namespace vesk::ip_lookup
