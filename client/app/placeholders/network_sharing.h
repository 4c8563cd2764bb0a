#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"

#include <QCoro/QCoroTask>

#include <QWidget>

namespace vesk {

class CompactSwitch;
class OverflowTooltipText;

// The app's network-sharing state. The sharing runtime comes with its own feature; until then no tunnel
// ever runs, sharing reads as off, and shutdown only marks the service as shutting down. Event-loop thread.
class NetworkSharingService : public Notifier {
    Q_OBJECT
public:
    using Notifier::Notifier;

    bool enabled() const { return false; }
    // Stops in-app sharing for the app's exit (the stored setting is kept).
    QCoro::Task<> shutdown();
    bool isShuttingDown() const { return m_shuttingDown; }

private:
    bool m_shuttingDown = false;
};

inline const Provider<NetworkSharingService> networkSharingProvider { "networkSharing",
    [](ProviderContainer &) { return std::make_shared<NetworkSharingService>(); } };

// The sidebar's footer: the local-network sharing state in one line and its switch ("network-sharing-footer").
// While the sharing feature is absent the switch shows off and cannot be used.
class NetworkSharingFooter : public QWidget {
    Q_OBJECT
public:
    explicit NetworkSharingFooter(QWidget *parent = nullptr);

    CompactSwitch *sharingSwitch() const { return m_switch; }

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();

    OverflowTooltipText *m_label;
    CompactSwitch *m_switch;
};

} // namespace vesk
