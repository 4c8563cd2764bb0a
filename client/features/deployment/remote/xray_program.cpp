/*
 * Picks a version number and an X25519 key pair out of text printed by the core program, giving
 * nullopt rather than a partial result.
 */
#include "client/features/deployment/remote/xray_program.h"

#include <QRegularExpression>

namespace vesk::deployment::xray {

std::optional<XrayVersion> parseXrayVersion(const QString &output)
{
    // All three numbers are required: "Xray 26.3" does not match.
    static const QRegularExpression kVersion(QStringLiteral("\\bXray (\\d+)\\.(\\d+)\\.(\\d+)\\b"));
    const auto match = kVersion.match(output);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return XrayVersion { match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt() };
}

std::optional<X25519KeyPair> parseX25519Output(const QString &output)
{
    X25519KeyPair pair;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            continue;
        }
        // Lower-casing lets "Private key" and "PrivateKey" match alike. If a label comes twice,
        // the later value wins.
        const QString label = line.left(colon).trimmed().toLower();
        // Trimming also removes the "\r" of a CRLF line end, which would otherwise become part of
        // the key.
        const QString value = line.mid(colon + 1).trimmed();
        if (label.contains(QLatin1String("private"))) {
            pair.privateKey = value;
        } else if (label.contains(QLatin1String("public")) || label.startsWith(QLatin1String("password"))) {
            pair.publicKey = value;
        }
    }
    if (pair.privateKey.isEmpty() || pair.publicKey.isEmpty()) {
        return std::nullopt;
    }
    return pair;
}

} // namespace vesk::deployment::xray
