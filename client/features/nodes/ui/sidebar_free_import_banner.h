#pragma once

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;

namespace vesk {

class ProviderContainer;

// The nodes page's banner of a free import from the empty sidebar. It takes the pending hand-over
// (when created and whenever one arrives), clears it and starts the import check without waiting;
// then it shows the check's status with a dismiss button and, once a subscription to connect with is
// known, a connect button. Hidden while the check is idle.
class SidebarFreeImportBanner : public QFrame {
    Q_OBJECT
public:
    // `connect` is called with the subscription id of the connect button.
    SidebarFreeImportBanner(ProviderContainer &container, std::function<void(qint64)> connect, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void consumeRequest();
    void refresh();

    ProviderContainer &m_container;
    std::function<void(qint64)> m_connect;
    QLabel *m_text = nullptr;
    QPushButton *m_connectButton = nullptr;
    QPushButton *m_dismiss = nullptr;
};

} // namespace vesk
