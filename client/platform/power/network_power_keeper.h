#pragma once

#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/mihomo/value_feed.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace vesk {

// What the power keeper follows of network sharing: whether it is switched on, and a change notice.
class NetworkSharingActivity : public Notifier {
    Q_OBJECT
public:
    using Notifier::Notifier;
    virtual bool enabled() const = 0;
};

// The sharing activity the power keeper follows. The keeper is made before the network-sharing service (which
// start-up creates in a task of its own, and which may fail to come up), so it follows this relay: off until
// the service attaches itself, then the service's own activity. Event-loop thread.
class NetworkSharingActivityRelay final : public NetworkSharingActivity {
    Q_OBJECT
public:
    using NetworkSharingActivity::NetworkSharingActivity;
    bool enabled() const override { return m_source && m_source->enabled(); }
    // From now on follows `source` (a later call replaces it); a source that is destroyed counts as off.
    void attach(NetworkSharingActivity *source);

private:
    QPointer<NetworkSharingActivity> m_source;
};

extern const Provider<NetworkSharingActivityRelay> networkSharingActivityProvider;

// Asks the runner to keep the machine awake while needed. Deliveries run one after another; each reads the
// latest wanted value when its turn comes, so a burst of changes sends at most one call per step and never a
// value equal to the one last delivered. A failed delivery leaves the delivered value as it was, so the next
// call retries. Event-loop thread.
class NetworkPowerKeeper : public QObject {
    Q_OBJECT
public:
    using Send = std::function<QCoro::Task<>(bool needed)>;
    using Log = std::function<void(const QString &level, const QString &category, const QString &message)>;

    explicit NetworkPowerKeeper(Send send, Log log = {});
    ~NetworkPowerKeeper() override;

    // Completes when this request was handled (delivered, or found unnecessary); fails when its delivery failed.
    QCoro::Task<> setNeeded(bool needed);

    // Follows the core state and the sharing activity: needed while the core is connecting, connected,
    // recovering or disconnecting, otherwise while sharing is on. Applied at once and on every change;
    // failures are logged (WARNING, "power"). Both must outlive the keeper or its dispose().
    void follow(ValueFeed<MihomoState> &coreState, NetworkSharingActivity &sharing);

    // Completes when every delivery asked for so far has been handled.
    QCoro::Task<> idle();

    // Stops following, then asks for false; from now on every wanted value is false.
    QCoro::Task<> dispose();

private:
    struct Chain;

    void update();
    QCoro::Task<> setAndLog(bool needed);

    std::shared_ptr<Chain> m_chain;
    Log m_log;
    QPointer<ValueFeed<MihomoState>> m_coreState;
    QPointer<NetworkSharingActivity> m_sharing;
};

// The app's power keeper, following the core bridge and network sharing; the container disposes it at
// shutdown, which releases the power request.
extern const Provider<NetworkPowerKeeper> networkPowerProvider;

} // namespace vesk
