#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace vesk {

// Where the proxy core's connection stands. The order is the order of a connection's life.
enum class MihomoStatus {
    disconnected, // no core runs; the initial status
    connecting, // a start was requested and the core is not ready yet
    connected, // the core runs the current configuration and passed its readiness checks
    recovering, // a health check failed while connected; repair is under way
    disconnecting, // a stop is in progress
    error, // the core was stopped after a fatal failure; the state carries the error text
};

// Whether a core runs a configuration: connected, or connected and under repair (recovering).
constexpr bool mihomoRuns(MihomoStatus status)
{
    return status == MihomoStatus::connected || status == MihomoStatus::recovering;
}

// The bare member name, as log lines use it ("connected").
QString mihomoStatusName(MihomoStatus status);
// The full text form ("MihomoStatus.connected").
QString mihomoStatusText(MihomoStatus status);

// The fields a copy replaces; a field left empty keeps the old value.
struct MihomoStateChange {
    std::optional<MihomoStatus> status {};
    std::optional<QString> errorMessage {};
    std::optional<QDateTime> connectedSince {};
    std::optional<QString> version {};
    std::optional<bool> tunEnabled {};
    std::optional<bool> protectionActive {};
    std::optional<bool> egressFailed {};
    // Drops the error text and the egress flag, whatever values were given for them.
    bool clearError = false;
    // Drops the connected time, whatever value was given for it.
    bool clearConnectedSince = false;
};

// The core's connection state as screens and services follow it. Immutable. It deliberately has no value
// equality: every assignment of a state is a change that holders pass on, even with the same content.
class MihomoState {
public:
    MihomoState() = default;

    MihomoStatus status() const { return m_status; }
    // Text form of the error behind `error` or `recovering`.
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // When the current run reached `connected` (local time).
    const std::optional<QDateTime> &connectedSince() const { return m_connectedSince; }
    // The core's version as its controller reported it when the run became ready.
    const std::optional<QString> &version() const { return m_version; }
    // The running configuration asks for TUN.
    bool tunEnabled() const { return m_tunEnabled; }
    // The kill switch's block stays in force although the core has stopped.
    bool protectionActive() const { return m_protectionActive; }
    // The current `recovering` comes from a failed proxy egress check.
    bool egressFailed() const { return m_egressFailed; }

    MihomoState copyWith(const MihomoStateChange &change) const;

private:
    MihomoStatus m_status = MihomoStatus::disconnected;
    std::optional<QString> m_errorMessage;
    std::optional<QDateTime> m_connectedSince;
    std::optional<QString> m_version;
    bool m_tunEnabled = false;
    bool m_protectionActive = false;
    bool m_egressFailed = false;
};

} // namespace vesk
