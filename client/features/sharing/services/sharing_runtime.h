#pragma once

#include "client/features/deployment/models/deployment_records.h"
#include "client/features/deployment/ssh/deployment_connection.h"
#include "client/features/sharing/services/sharing_client_config.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>

class QProcess;

namespace vesk {
class BinaryMessenger;
}

// The in-app sharing runtime: one tunnel core process per server, each with a loopback health server that a
// probe reaches through the whole tunnel, and the SSH control forward that lets deployment operations leave
// through the physical adapter. Event-loop thread; every wait is bounded.
namespace vesk::network_sharing {

// One running tunnel. `running` turns false once its core process has ended or `stop` began; `ended` is emitted
// when the process ended by itself. Own it with a std::shared_ptr.
class SharingTunnel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // True only when the health server's token came back through the tunnel; never fails.
    virtual QCoro::Task<bool> probe() = 0;
    // Ends the core (the platform's stop request, child_stop.h; after 3 s a kill) and closes the health server.
    virtual QCoro::Task<> stop() = 0;
    virtual bool running() const = 0;

Q_SIGNALS:
    void ended();
};

class SharingRuntime {
public:
    // `executable`: the tunnel core; `messenger`: the runner link (must outlive every call).
    SharingRuntime(QString executable, std::shared_ptr<BinaryMessenger> messenger);

    const QString &executable() const { return m_executable; }

    // On: the core must exist ("The sharing component is missing..."), then the runner lets it past its TUN
    // guard. Off never checks the file. Runner failures are passed on.
    QCoro::Task<> enable(bool on);
    // The physical adapter; StateError "No Ethernet or Wi-Fi connection is available" when there is none.
    QCoro::Task<SharingNetwork> network();
    // Starts one tunnel; a failure leaves no process and no health server behind.
    QCoro::Task<std::shared_ptr<SharingTunnel>> start(deployment::DeploymentServer server,
        deployment::DeploymentNetworkShare share, SharingNetwork network, QStringList lan);
    // An SSH connection to the server through a loopback forward bound to the physical adapter. StateError
    // "Cannot start the independent SSH channel" when the forward never accepts; SSH failures are passed on.
    // The forward's process ends when the connection closes.
    QCoro::Task<std::unique_ptr<deployment::DeploymentConnection>> control(deployment::DeploymentServer server);

private:
    QString m_executable;
    std::shared_ptr<BinaryMessenger> m_messenger;
};

// Starts the core with "run -c stdin:" without the proxy variables of the environment, hands it to the runner's
// kill-on-close job ("watchProcess") and writes `config` to its standard input. The caller owns the process.
QCoro::Task<QProcess *> spawnSharingCore(QString executable, std::shared_ptr<BinaryMessenger> messenger, Json config);
// Lets a process go: kills it when it still runs and deletes the handle once it has ended. Never blocks.
void discardProcess(QProcess *process);
// A loopback TCP port the system just had free (another program may take it before it is used).
quint16 availableLoopbackPort();

} // namespace vesk::network_sharing
