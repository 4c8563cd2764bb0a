// Feeds arbitrary bytes to the readers of what other programs hand the app: a server's inspect output, the
// configuration it carries as the rebuild of a server record reads it, and the page values of the
// IP-information sites. Only the app's own errors may come out; nothing may crash, overflow or leak.

#include "client/core/errors/app_exception.h"
#include "client/features/deployment/config/remote_snapshot.h"
#include "client/features/ip_lookup/ip_verdict.h"
#include "client/shared/json_text.h"

#include <QCryptographicHash>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The inspect script's block around `config`, with its true digest, so that the configuration's reader is
// reached rather than stopped at the digest check.
QString inspectBlock(const QByteArray &config)
{
    return QStringList { QStringLiteral("VESK_REMOTE_V1"), QStringLiteral("active"),
        QString::fromLatin1(QCryptographicHash::hash(config, QCryptographicHash::Sha256).toHex()),
        QString::fromLatin1(config.toBase64()), QStringLiteral("selfsigned"), QString(), QString(),
        QStringLiteral("VESK_REMOTE_END") }
        .join(QLatin1Char('\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vesk;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        (void)deployment::DeploymentRemoteSnapshot::parse(QString::fromUtf8(bytes));
    } catch (const AppException &) { }
    try {
        deployment::DeploymentServer server;
        server.id = QStringLiteral("11111111-0000-4000-8000-000000000001");
        server.host = QStringLiteral("203.0.113.7");
        (void)deployment::DeploymentRemoteSnapshot::parse(inspectBlock(bytes)).restore(server);
    } catch (const AppException &) { }
    if (const auto page = tryParseJsonText(std::string_view(bytes.constData(), std::size_t(bytes.size())))) {
        (void)ip_lookup::resultFromPage(*page, QStringLiteral("ping0"));
        (void)ip_lookup::resultFromPage(*page, QStringLiteral("ippure"));
    }
    return 0;
}
