#pragma once

#include <QColor>
#include <QWidget>

#include <memory>

class QLabel;
class QVariantAnimation;

namespace vesk {
class CompactSwitch;
class ProviderContainer;
} // namespace vesk

namespace vesk::network_sharing {

class NetworkSharingService;

// The sharing block at the foot of the sidebar ("network-sharing-footer"): its title (a tap asks for the settings
// page), the state in the tooltip, and the quick switch ("network-sharing-quick-switch"). Green while sharing is
// on. Follows networkSharingProvider once the start-up's "network sharing" task has made the service, and shows
// the idle state (switch off and disabled, "Loading sharing") until then; it never makes the service itself. GUI
// thread.
class NetworkSharingFooter : public QWidget {
    Q_OBJECT
public:
    explicit NetworkSharingFooter(ProviderContainer &container, QWidget *parent = nullptr);

    CompactSwitch *sharingSwitch() const { return m_switch; }
    // The status line the tooltip carries under the title.
    QString statusText() const;

Q_SIGNALS:
    void settingsRequested();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow(std::shared_ptr<NetworkSharingService> sharing);
    void sync();
    void fitTitle();

    std::shared_ptr<NetworkSharingService> m_sharing;
    QLabel *m_title;
    QString m_titleText; // the whole title; the label may show it cut
    CompactSwitch *m_switch;
    QVariantAnimation *m_fade;
    QColor m_fill;
    bool m_running = false;
};

} // namespace vesk::network_sharing
