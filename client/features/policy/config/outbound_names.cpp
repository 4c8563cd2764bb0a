#include "client/features/policy/config/outbound_names.h"

#include "client/features/policy/config/core_config_constants.h"

namespace vesk::core_config {

OutboundNames::OutboundNames()
{
    for (const QString &reserved :
        { proxyGroupName(), autoGroupName(), fallbackGroupName(), directName(), rejectName() }) {
        m_taken.insert(reserved);
        m_reservedFolded.insert(reserved.toCaseFolded());
    }
}

bool OutboundNames::isTaken(const QString &name) const
{
    if (m_taken.contains(name)) {
        return true;
    }
    // Folding allocates: only names as long as a reserved one ("Auto" to "Fallback") can clash.
    return name.size() >= 4 && name.size() <= 8 && m_reservedFolded.contains(name.toCaseFolded());
}

QString OutboundNames::take(const QString &name)
{
    QString base = name.trimmed();
    if (base.isEmpty()) {
        base = QStringLiteral("Node");
    }
    QString unique = base;
    if (isTaken(unique)) {
        int suffix = m_lastSuffix.value(base, 1);
        do {
            ++suffix;
            unique = base + QStringLiteral(" #") + QString::number(suffix);
        } while (isTaken(unique));
        m_lastSuffix.insert(base, suffix);
    }
    m_taken.insert(unique);
    return unique;
}

} // namespace vesk::core_config
