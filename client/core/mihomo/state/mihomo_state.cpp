/*
 * Names the connection statuses and derives new states from old ones. A state is changed by
 * copying it and applying a MihomoStateChange, so holders of the earlier state keep their values.
 * Set fields are applied first and the clear flags last.
 */
#include "client/core/mihomo/state/mihomo_state.h"

namespace vesk {

QString mihomoStatusName(MihomoStatus status)
{
    switch (status) {
    case MihomoStatus::disconnected:
        return QStringLiteral("disconnected");
    case MihomoStatus::connecting:
        return QStringLiteral("connecting");
    case MihomoStatus::connected:
        return QStringLiteral("connected");
    case MihomoStatus::recovering:
        return QStringLiteral("recovering");
    case MihomoStatus::disconnecting:
        return QStringLiteral("disconnecting");
    case MihomoStatus::error:
        return QStringLiteral("error");
    }
    // The switch has no default, which lets a compiler warn about an unhandled enumerator; this
    // line serves only values outside the enumeration.
    return QStringLiteral("disconnected");
}

QString mihomoStatusText(MihomoStatus status)
{
    return QStringLiteral("MihomoStatus.") + mihomoStatusName(status);
}

MihomoState MihomoState::copyWith(const MihomoStateChange &change) const
{
    MihomoState next = *this;
    if (change.status) {
        next.m_status = *change.status;
    }
    // An empty optional means "keep", so it cannot erase a stored text; that is why separate clear
    // flags exist.
    if (change.errorMessage) {
        next.m_errorMessage = change.errorMessage;
    }
    if (change.connectedSince) {
        next.m_connectedSince = change.connectedSince;
    }
    if (change.version) {
        next.m_version = change.version;
    }
    if (change.tunEnabled) {
        next.m_tunEnabled = *change.tunEnabled;
    }
    if (change.protectionActive) {
        next.m_protectionActive = *change.protectionActive;
    }
    if (change.egressFailed) {
        next.m_egressFailed = *change.egressFailed;
    }
    // Must follow the assignments above: a change with errorMessage "x" and clearError ends with
    // no error text. The status is not touched, so leaving the error status needs its own value.
    if (change.clearError) {
        next.m_errorMessage.reset();
        next.m_egressFailed = false;
    }
    if (change.clearConnectedSince) {
        next.m_connectedSince.reset();
    }
    return next;
}

} // namespace vesk
