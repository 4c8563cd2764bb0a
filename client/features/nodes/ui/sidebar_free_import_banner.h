#pragma once

#include <QFrame>

#include <functional>

class QLabel;
class QToolButton;

namespace vesk {

class ProviderContainer;
class SubscriptionConnectButton;

// The nodes page's banner of a free import from the empty sidebar: the import check's status text, then,
// once a subscription to connect with is known, its connect button (with the connect's progress, locked
// while any subscription connect runs), then a close icon that clears the check. Hidden while the check
// is idle. The page takes the hand-over and starts the check; the banner only follows its status.
class SidebarFreeImportBanner : public QFrame {
    Q_OBJECT
public:
    // `connect` is called with the subscription id of the connect button.
    SidebarFreeImportBanner(
        ProviderContainer &container, std::function<void(qint64)> connect, QWidget *parent = nullptr);

    // The connect button of the status's subscription, null while the status names none.
    SubscriptionConnectButton *connectButton() const { return m_connectButton; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    ProviderContainer &m_container;
    std::function<void(qint64)> m_connect;
    QLabel *m_text = nullptr;
    QWidget *m_connectHost = nullptr;
    SubscriptionConnectButton *m_connectButton = nullptr;
    QToolButton *m_dismiss = nullptr;
};

} // namespace vesk
