#pragma once

#include "runner/activation_endpoint.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace vesk::runner {

// The Linux activation endpoint: a local socket that only this user can reach (mode 0600, and the peer's user id
// is checked). Each connection sends one command line ("activate" or "shutdownForUpdate") and gets one line back,
// "1" when the request was taken and "0" when it was dropped; anything else is closed unanswered. A connection
// that sends nothing for two seconds is closed.
class LocalActivationServer : public QObject, public ActivationEndpoint {
    Q_OBJECT

public:
    LocalActivationServer(ActivationHandlers handlers, QObject *parent = nullptr);
    ~LocalActivationServer() override;

    // Listens at `socketPath`, replacing a socket file that an ended instance left behind (the caller holds the
    // instance lock, so no live instance listens there). False when it cannot listen.
    bool listen(const QString &socketPath);
    QString errorString() const { return m_error; }

private:
    void accept();
    void serve(QLocalSocket *socket);

    ActivationHandlers m_handlers;
    QLocalServer *m_server = nullptr;
    QString m_error;
};

} // namespace vesk::runner
