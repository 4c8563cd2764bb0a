#pragma once

#include "client/core/errors/app_exception.h"

#include <QAbstractSocket>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <vector>

namespace vesk {

// A socket that could not be bound; the message names the address, the port and the system's reason.
class SocketBindError : public AppException {
public:
    SocketBindError(QString message, QAbstractSocket::SocketError code)
        : AppException(std::move(message))
        , m_code(code)
    { }
    QAbstractSocket::SocketError code() const { return m_code; }

private:
    QAbstractSocket::SocketError m_code;
};

// One network interface as the platform lists it: its name and the text of each of its addresses
// (loopback and link-local addresses already left out).
struct InterfaceAddresses {
    QString name;
    QStringList addresses;
};

// An IPv4 LAN address of this computer on which the LAN listener may bind. A value type.
struct LanProxyAddress {
    QString address; // dotted IPv4
    QString interfaceName; // as the platform reports it

    bool operator==(const LanProxyAddress &) const = default;

    // The LAN addresses of this computer, sorted by address text. Interfaces of loopback, tunnel and
    // TAP adapters (the app's own TUN adapter included) are skipped. Event-loop thread.
    static QCoro::Task<std::vector<LanProxyAddress>> load();
    // The choice from a given listing: interfaces named like "lo", "lo0", "utun…", "tun…", "tap…",
    // "wintun…" or "vesk…" (any case) are skipped; of the rest every address that is a LAN address,
    // each address once (the first interface's name wins), sorted by plain text comparison.
    static std::vector<LanProxyAddress> fromInterfaces(const std::vector<InterfaceAddresses> &interfaces);

    // Binds a TCP listening socket and then a UDP socket on the address and port, and closes both.
    // Fails with SocketBindError when either bind fails (no socket stays open). Event-loop thread.
    static QCoro::Task<> checkBinding(QString address, int port);
};

} // namespace vesk
