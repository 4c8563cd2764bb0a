/*
 * Keeps the runner's floating window supplied with a model: the switch, the connection, the two
 * rates and the split between them. A one-second timer while enabled, changes of the connection
 * state and setEnabled() all call refresh(), which lets one push() out at a time. push() builds
 * the map with floatingTrafficModel() and sends it over the channel, while calls from the runner
 * arrive in handleCall(). After shutdown() these entry points return early, and a last "dispose"
 * call is sent.
 */
#include "client/features/tray/floating_window_controller.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/platform/runner_call.h"
#include "client/platform/runner_link.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"

#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk {

// Finds the height, as a share of the diameter, below which a circle holds the share x of its
// area. The area has no simple inverse, so the height is found by bisection. For x = 0.5 the
// result is 0.5; for x = 0.25 it is about 0.298, because a circle is narrow near its bottom.
double sphereFillBoundary(double x)
{
    if (x <= 0) {
        return 0;
    }
    if (x >= 1) {
        return 1;
    }
    double lower = -1;
    double upper = 1;
    for (int step = 0; step < 40; ++step) {
        const double c = (lower + upper) / 2;
        // Area of the unit circle below height c, divided by the full area: 0 at c = -1, 0.5 at c
        // = 0 and 1 at c = 1. It only grows with c, which the bisection relies on.
        const double below = (std::acos(-c) + c * std::sqrt(1 - c * c)) / std::numbers::pi;
        if (x <= below) {
            upper = c;
        } else {
            lower = c;
        }
    }
    // The midpoint of the bounds, moved from the range -1 to 1 into 0 to 1.
    return (lower + upper + 2) / 4;
}

namespace {

double lastRate(const std::vector<double> &series)
{
    if (series.empty()) {
        return 0;
    }
    const double value = series.back();
    // A NaN, infinite or negative sample counts as no traffic, so it cannot reach the fraction
    // below.
    return std::isfinite(value) && value > 0 ? value : 0;
}

QString rateText(double mebibytesPerSecond)
{
    // The cap keeps the rounded value within qint64; 1.5 becomes 1572864 bytes.
    const double bytes = std::min(mebibytesPerSecond * 1048576.0, 9e15);
    return TrafficStats::formatRate(static_cast<qint64>(std::llround(bytes)));
}

} // namespace

ChannelMap floatingTrafficModel(
    const QString &closeLabel, bool enabled, const TrafficHistory &history, const QDateTime &now, MihomoStatus status)
{
    const bool connected = status == MihomoStatus::connected;
    bool fresh = false;
    if (connected && history.sampledAt) {
        const qint64 age = history.sampledAt->msecsTo(now);
        // A sample older than four seconds, or dated after now because the clock was set back,
        // shows as zero rather than as a current rate.
        fresh = age >= 0 && age <= 4000;
    }
    const double upload = fresh ? lastRate(history.proxyUpload) : 0;
    const double download = fresh ? lastRate(history.proxyDownload) : 0;
    const double larger = std::max(upload, download);
    // Both rates are divided by the larger one first, so their sum cannot overflow. Upload 3 and
    // download 1 give 1 / (1/3 + 1) = 0.75; with no traffic the split is even.
    const double fraction = larger != 0 ? (upload / larger) / (download / larger + upload / larger) : 0.5;
    ChannelMap map;
    map.set("enabled", enabled);
    map.set("connected", connected);
    map.set("upload", ChannelValue((QStringLiteral("↑ ") + rateText(upload)).toStdString()));
    map.set("download", ChannelValue((QStringLiteral("↓ ") + rateText(download)).toStdString()));
    map.set("hasTraffic", larger > 0);
    map.set("uploadFraction", fraction);
    map.set("fillBoundary", sphereFillBoundary(fraction));
    map.set("closeLabel", ChannelValue(closeLabel.toStdString()));
    return map;
}

FloatingWindowController::FloatingWindowController(ProviderContainer *container)
    : m_container(container)
{
    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, [this] { refresh(); });
    // Without a container there is no storage or channel, so the switch lives in memory only and
    // push() sends nothing.
    if (!m_container) {
        return;
    }
    m_storage = m_container->read(appStorageProvider);
    m_enabled = m_storage->floatingWindowEnabled();
    try {
        BinaryMessenger &messenger = *m_container->read(runnerMessengerProvider);
        m_channel = std::make_unique<MethodChannel>(channels::kFloatingTraffic, messenger);
        m_channel->setMethodCallHandler([this](const MethodCall &call, MethodChannel::Reply reply) {
            handleCall(call.method);
            reply.success();
        });
    } catch (const StateError &) {
        // No runner (tests, tools): the bubble does not exist, the setting still does.
    }
    connect(m_container->read(mihomoStateProvider).get(), &Notifier::changed, this, [this] { refresh(); });
    if (m_enabled) {
        m_timer->start();
    }
    // Deferred to the event loop, so the first push does not run inside the constructor.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

FloatingWindowController::~FloatingWindowController() = default;

void FloatingWindowController::handleCall(const std::string &method)
{
    if (m_shutDown) {
        return;
    }
    if (method == "showMain") {
        showMainWindowFromTray();
    } else if (method == "close") {
        // Not awaited: the runner gets its reply without waiting for the setting to be stored.
        setEnabled(false);
    }
}

QCoro::Task<> FloatingWindowController::setEnabled(bool enabled)
{
    if (m_shutDown) {
        co_return;
    }
    if (m_storage) {
        auto store = m_storage->setFloatingWindowEnabled(enabled);
        // Stored before the switch changes, so a failed write leaves the member, the timer and the
        // window as they were.
        co_await std::move(store);
    }
    if (m_shutDown) {
        co_return;
    }
    const bool changed = m_enabled != enabled;
    m_enabled = enabled;
    if (changed) {
        Q_EMIT this->changed();
    }
    m_timer->stop();
    if (enabled) {
        m_timer->start();
    }
    // Needed when switching off too: the timer is stopped by then, and this push tells the runner
    // the window is disabled.
    auto pushed = refresh();
    co_await std::move(pushed);
}

QCoro::Task<> FloatingWindowController::refresh()
{
    if (m_shutDown) {
        co_return;
    }
    ++m_pending;
    QPointer<FloatingWindowController> self = this;
    // Pushes go out in order: wait for the one in flight.
    while (self && m_pushing) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await std::move(pause);
    }
    if (!self) {
        co_return;
    }
    // No suspension lies between the end of the loop and this line, so two waiting calls cannot
    // both get through.
    m_pushing = true;
    try {
        // The model is built only now, so a call that had to wait sends current values, not those
        // from when it was made.
        auto task = push();
        co_await std::move(task);
    } catch (...) {
        // Most callers drop the task, so a failure is logged here instead of being passed on.
        if (self) {
            ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("floating window"),
                errorText(std::current_exception()));
        }
    }
    if (self) {
        m_pushing = false;
        --m_pending;
    }
}

QCoro::Task<> FloatingWindowController::push()
{
    if (m_shutDown || !m_channel || !m_container || m_container->isDisposed()) {
        co_return;
    }
    const MihomoStatus status = m_container->read(mihomoStateProvider)->value().status();
    // The traffic history is read only while enabled; a disabled window gets an empty one.
    const TrafficHistory history = m_enabled ? m_container->read(trafficHistoryProvider)->history() : TrafficHistory::empty();
    const QString label = AppI18n::pickCurrent(QStringLiteral("Close floating window"), QStringLiteral("关闭悬浮窗"));
    ChannelValue model(floatingTrafficModel(label, m_enabled, history, QDateTime::currentDateTime(), status));
    BinaryMessenger &messenger = m_channel->messenger();
    std::string channel = channels::kFloatingTraffic;
    std::string method = "update";
    auto call = callRunner(messenger, std::move(channel), std::move(method), std::move(model));
    // No member is used after this wait, so the controller may go away while the call is out.
    co_await std::move(call);
}

void FloatingWindowController::shutdown()
{
    if (m_shutDown) {
        return;
    }
    // Set first, so refreshes still waiting for their turn end in push() without sending anything.
    m_shutDown = true;
    m_timer->stop();
    if (!m_channel) {
        return;
    }
    // The handler captures this and must not be called once the controller is gone.
    m_channel->setMethodCallHandler({});
    // "dispose" goes after the last pending push; the messenger outlives the container.
    BinaryMessenger *messenger = &m_channel->messenger();
    QPointer<FloatingWindowController> self = this;
    // The lambda captures nothing on purpose: parameters are copied into the coroutine frame,
    // while captures would die with the temporary lambda at the first suspension.
    [](BinaryMessenger *messenger, QPointer<FloatingWindowController> self) -> QCoro::Task<> {
        bool waited = false;
        while (self && self->m_pushing) {
            waited = true;
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await std::move(pause);
        }
        // The controller went while a push was out: the app is ending, and the runner link with it.
        if (waited && !self) {
            co_return;
        }
        try {
            std::string channel = channels::kFloatingTraffic;
            std::string method = "dispose";
            auto call = callRunner(*messenger, std::move(channel), std::move(method), ChannelValue());
            co_await std::move(call);
        } catch (...) {
            // The runner may be gone already at exit.
        }
    }(messenger, self);
}

} // namespace vesk
