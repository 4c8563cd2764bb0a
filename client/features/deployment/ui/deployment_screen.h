#pragma once

#include "client/features/deployment/models/deployment_records.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <set>

class QLabel;
class QVBoxLayout;

namespace vesk {
class ProviderContainer;
}

namespace vesk::deployment {

class DeploymentService;
class DeploymentSharingView;

// The page of "/deployment": the user's servers as cards with their links, and every action on them. It
// keeps only which cards are open and which links are being added; everything else comes from the
// deployment service, and the page rebuilds on each of its changes. GUI thread only.
class DeploymentScreen : public QWidget {
    Q_OBJECT
public:
    // `navigate` goes to another page of the app (the "Nodes" button); may be empty.
    using Navigate = std::function<void(const QString &)>;
    explicit DeploymentScreen(ProviderContainer &container, Navigate navigate = {}, QWidget *parent = nullptr);
    ~DeploymentScreen() override;

    QCoro::Task<> editServer(std::optional<DeploymentServer> server);
    QCoro::Task<> testServer(QString id);
    QCoro::Task<> deployServer(QString id);
    QCoro::Task<> generateLink(QString id);
    QCoro::Task<> removeServer(QString id);
    QCoro::Task<> renameLink(QString id, DeploymentLink link);
    QCoro::Task<> deleteLink(QString id, DeploymentLink link);
    QCoro::Task<> addToNodes(QString id, DeploymentLink link);
    QCoro::Task<> showQrCode(QString id, DeploymentLink link);
    QCoro::Task<> showLog(QString id);
    QCoro::Task<> setLinkEnabled(QString id, DeploymentLink link);

protected:
    void changeEvent(QEvent *event) override;

private:
    using Operation = std::function<QCoro::Task<>()>;
    // Awaits `operation` and reports it in a snack bar. A first contact with a server whose host key is not
    // pinned, or a server whose key changed, asks the user to confirm the fingerprint (beside the pinned
    // one when it changed), pins it and runs the operation once more; declined, nothing changes.
    QCoro::Task<bool> run(QString serverId, Operation operation, QString success);
    void rebuild();
    QWidget *serverCard(const DeploymentServer &server);
    QWidget *linkHeader();
    QWidget *linkRow(const DeploymentServer &server, const DeploymentLink &link);
    void message(const QString &text);
    void alignProtocols();

    QPointer<ProviderContainer> m_container;
    Navigate m_navigate;
    std::shared_ptr<DeploymentService> m_service;
    std::shared_ptr<DeploymentSharingView> m_sharing;
    std::set<QString> m_expanded;
    std::set<QString> m_adding;
    QVBoxLayout *m_cards = nullptr;
    QWidget *m_body = nullptr;
    QWidget *m_busy = nullptr;
    QWidget *m_addButton = nullptr;
    QLabel *m_protocols = nullptr;
};

} // namespace vesk::deployment
