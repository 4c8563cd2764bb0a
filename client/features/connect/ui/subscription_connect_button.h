#pragma once

#include "client/features/connect/subscription/subscription_connection_progress.h"

#include <QAbstractButton>

#include <functional>

namespace vesk {

class ProviderContainer;

// A subscription connect is running in every phase but idle and failed.
bool subscriptionConnectRunning(const SubscriptionConnectionProgress &progress);
// The progress text of a subscription connect in `language`: "Waiting", "Updating", "Testing 2/5",
// "Connecting 1/3", else "Connect".
QString subscriptionConnectionLabel(const QString &language, const SubscriptionConnectionProgress &progress);

// The per-subscription connect button ("subscription-connect-<id>"), the same on every page that offers a
// subscription connect: a small outlined button, at most 156 px wide. While this subscription is being
// connected it is busy (a 12 px spinner in place of the connect glyph, the progress text as its label);
// otherwise it reads "Connect subscription" beside the connect glyph. It is enabled only when its owner
// allows it and no subscription connect of any subscription runs. GUI thread only.
class SubscriptionConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    SubscriptionConnectButton(ProviderContainer &container, qint64 subscriptionId, std::function<void()> onPressed,
        bool enabled, QWidget *parent = nullptr);

    void setSubscriptionId(qint64 id);
    qint64 subscriptionId() const { return m_subscriptionId; }
    void setOnPressed(std::function<void()> onPressed) { m_onPressed = std::move(onPressed); }
    // The owner's own permission to connect now.
    void setEnabledByOwner(bool enabled);

    QString label() const { return text(); }
    bool isBusy() const { return m_busy; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();
    void followSpinner(bool shown);

    ProviderContainer *m_container;
    qint64 m_subscriptionId;
    std::function<void()> m_onPressed;
    bool m_enabled;
    bool m_busy = false;
    int m_spinTimer = 0;
    int m_angle = 0;
};

} // namespace vesk
