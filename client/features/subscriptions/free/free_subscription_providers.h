#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/packages/free_subscriptions/free_catalog.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <vector>

namespace vesk {

class ProviderContainer;

// The one free-subscription catalog of the scope: fetched through the signed transport, cached in the
// settings box, its outbox flushed at creation and every two minutes until the scope is disposed.
extern const Provider<FreeSubscriptionCatalog> freeSubscriptionsProvider;

// Whether this build can deliver free subscriptions at all: the transport holds a usable client key and a host
// (from the build, or the development override). Without them every request fails, so nothing offers them.
bool freeSubscriptionsAvailable();
inline constexpr std::chrono::seconds kFreeCatalogFlushPeriod { 120 };

// The ids of the stored subscriptions a free import from the empty sidebar added.
struct SidebarFreeImportRequest {
    std::vector<qint64> subscriptionIds;

    bool operator==(const SidebarFreeImportRequest &) const = default;
};

// A one-shot hand-over: the import dialog sets it, the nodes page takes it and clears it.
using SidebarFreeImportRequestNotifier = ValueNotifier<std::optional<SidebarFreeImportRequest>>;
extern const Provider<SidebarFreeImportRequestNotifier> sidebarFreeImportProvider;

enum class SidebarFreeImportPhase { idle, waiting, testing, complete, failed };

struct SidebarFreeImportStatus {
    SidebarFreeImportPhase phase = SidebarFreeImportPhase::idle;
    int total = 0; // distinct node ids of the requested subscriptions
    int available = 0; // of them, how many passed the connection test
    std::optional<qint64> subscriptionId; // the requested subscription holding the fastest passing node
    std::optional<QString> error; // the failure's text in phase failed

    bool operator==(const SidebarFreeImportStatus &) const = default;
};

// The banner text of a status in the current language; empty in phase idle.
QString sidebarFreeImportText(const SidebarFreeImportStatus &status);

// Tests the nodes of freshly imported free subscriptions and reports how many work and which
// subscription to connect with. Waits (200 ms steps, two minutes at most) while another node test runs,
// and when the test it asks for is refused because another one started meanwhile, waits and asks again
// within the same bound. Event-loop thread only; emits changed() after every new status.
class SidebarFreeImportWorkflow : public Notifier {
    Q_OBJECT
public:
    explicit SidebarFreeImportWorkflow(ProviderContainer &container);

    const SidebarFreeImportStatus &status() const { return m_status; }
    // Runs the workflow; never fails (a failure shows as phase failed).
    QCoro::Task<> start(SidebarFreeImportRequest request);
    // Back to idle (the banner's dismiss action).
    SidebarFreeImportStatus clear();

    static constexpr std::chrono::milliseconds kPollStep { 200 };
    static constexpr int kMaxPolls = 600;

private:
    void publish(SidebarFreeImportStatus status);
    QCoro::Task<> run(SidebarFreeImportRequest request);

    ProviderContainer &m_container;
    SidebarFreeImportStatus m_status;
};

extern const Provider<SidebarFreeImportWorkflow> sidebarFreeImportWorkflowProvider;

} // namespace vesk
