#include "client/packages/free_subscriptions/free_transport.h"

#include "client/core/errors/app_exception.h"

#include <QUrl>

namespace vesk {

VeskFreeTransport &VeskFreeTransport::instance()
{
    static VeskFreeTransport transport;
    return transport;
}

void VeskFreeTransport::setApiHosts(const QStringList &hosts)
{
    m_apiHosts.clear();
    for (const QString &host : hosts) {
        const QString normalized = host.trimmed().toLower();
        if (!normalized.isEmpty() && !m_apiHosts.contains(normalized)) {
            m_apiHosts << normalized;
        }
    }
}

bool VeskFreeTransport::isManagedUrl(const QString &url) const
{
    return isManagedUrl(url, m_apiHosts);
}

bool VeskFreeTransport::isManagedUrl(const QString &url, const QStringList &apiHosts)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    if (parsed.port() != -1 && parsed.port() != 443) {
        return false;
    }
    if (!parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) {
        return false;
    }
    const QString host = parsed.host().toLower();
    if (host.isEmpty() || !apiHosts.contains(host, Qt::CaseInsensitive)) {
        return false;
    }
    const QString path = parsed.path(QUrl::FullyEncoded);
    return path == QStringLiteral("/api/client/free-subscriptions/verified")
        || path == QStringLiteral("/api/client/free-subscriptions/secure/verified");
}

QCoro::Task<QString> VeskFreeTransport::fetch(QString name, FreeSecureSend send)
{
    Q_UNUSED(name);
    Q_UNUSED(send);
    throw StateError(QStringLiteral("Free subscriptions are not available in this build"));
    co_return QString();
}

} // namespace vesk
