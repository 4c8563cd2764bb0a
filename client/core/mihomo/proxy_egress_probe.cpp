/*
 * Decides whether the proxy exit carries traffic by asking the controller for delays in up to
 * three steps: a probe, a group test, and a second probe. The first success ends the work, and a
 * target without an automatic group ends after the first probe. Each await can outlast the
 * connection being checked, so isCurrent is asked again after it before a result counts.
 */
#include "client/core/mihomo/proxy_egress_probe.h"

#include "client/core/mihomo/mihomo_controller_api.h"

#include <utility>

namespace vesk {

QCoro::Task<bool> checkProxyEgress(MihomoControllerApi &api, ProxyEgressTarget target,
    ConnectionHealthMonitor::IsCurrent isCurrent, GroupDelayResults onGroupDelays)
{
    // N.B. tasks are bound before they are awaited: GCC 12 mishandles argument copies inside co_await.
    QCoro::Task<int> probing = api.testNodeDelay(target.probeGroup, target.url);
    const int delay = co_await std::move(probing);
    if (delay > 0) {
        co_return isCurrent();
    }
    if (!isCurrent() || !target.autoGroup) {
        co_return false;
    }
    QCoro::Task<QMap<QString, int>> testing = api.testGroupDelay(*target.autoGroup, target.url);
    const QMap<QString, int> measured = co_await std::move(testing);
    if (!isCurrent()) {
        co_return false;
    }
    // Reported before the check for an answer, so the receiver also hears of a test in which every
    // member failed.
    if (onGroupDelays) {
        QMap<QString, int> delays;
        for (const QString &member : std::as_const(target.autoMembers)) {
            // Walks the target's members rather than the measured ones: a member absent from the
            // reply is reported as 0, and a measured name outside the list is left out.
            delays.insert(member, measured.value(member, 0));
        }
        QString url = target.url;
        QCoro::Task<> reporting = onGroupDelays(std::move(delays), std::move(url));
        co_await std::move(reporting);
        if (!isCurrent()) {
            co_return false;
        }
    }
    bool anyAnswered = false;
    for (const int value : measured) {
        anyAnswered = anyAnswered || value > 0;
    }
    if (!anyAnswered) {
        co_return false;
    }
    // An answering member alone is no proof, since traffic runs through the probe group; only this
    // second delay decides.
    QCoro::Task<int> reprobing = api.testNodeDelay(target.probeGroup, target.url);
    const int again = co_await std::move(reprobing);
    co_return isCurrent() && again > 0;
}

} // namespace vesk
