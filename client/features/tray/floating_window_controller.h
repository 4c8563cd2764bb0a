#pragma once

#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"
#include "engine/channel_value.h"

#include <QDateTime>

#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

class QTimer;

namespace vesk {

class AppStorage;
class MethodChannel;
struct TrafficHistory;

// The height, as a fraction of the diameter from the bottom, of the level line below which a circle holds
// the share `x` of its area (the bubble's gauge fills its sphere up to there).
double sphereFillBoundary(double x);

// The map the runner's bubble draws: enabled, connected, the two rate texts, whether traffic flows, the
// upload share, the gauge's fill line and the close item's label. Rates count only from a sample at most
// 4 s old while connected.
ChannelMap floatingTrafficModel(
    const QString &closeLabel, bool enabled, const TrafficHistory &history, const QDateTime &now, MihomoStatus status);

// The app side of the floating traffic bubble that the runner draws: keeps the stored on/off setting, pushes
// a fresh model every second while on (and at every change of the core state), opens the main window or
// switches itself off when the bubble asks. Pushes go out one after another. Event-loop thread only.
class FloatingWindowController : public Notifier {
    Q_OBJECT
public:
    // Without a container (or without the runner link) nothing is pushed; the flag still works.
    explicit FloatingWindowController(ProviderContainer *container = nullptr);
    ~FloatingWindowController() override;

    bool isEnabled() const { return m_enabled; }
    // Stores the setting, then pushes one model. Nothing after shutdown.
    QCoro::Task<> setEnabled(bool enabled);
    // Queues one push behind the pending ones; a failed push is logged.
    QCoro::Task<> refresh();
    // Synchronous and run once: stops the timer and the runner's calls, then tells the runner to drop the
    // bubble after the last push.
    void shutdown();
    bool isShutDown() const { return m_shutDown; }
    int pendingPushes() const { return m_pending; }

private:
    QCoro::Task<> push();
    QCoro::Task<> chained();
    void handleCall(const std::string &method);

    ProviderContainer *m_container = nullptr;
    std::shared_ptr<AppStorage> m_storage;
    std::unique_ptr<MethodChannel> m_channel;
    QTimer *m_timer = nullptr;
    bool m_shutDown = false;
    bool m_enabled = false;
    bool m_pushing = false;
    int m_pending = 0;
};

inline const Provider<FloatingWindowController> floatingWindowEnabledProvider { "floatingWindowEnabled",
    [](ProviderContainer &container) { return std::make_shared<FloatingWindowController>(&container); } };

} // namespace vesk
