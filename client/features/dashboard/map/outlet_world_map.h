#pragma once

#include "client/core/async/clock.h"
#include "client/features/connect/outlet_geo/outlet_geo_point.h"
#include "client/features/dashboard/state/dashboard_vm.h"
#include "client/shared/json.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

class QLabel;
class QTimer;
class QVariantAnimation;

namespace vesk {

class ProviderContainer;
class WorldMapCanvas;

// The group's identity under which its exits are remembered: "group:<id>", or for a group without id
// "group:<name>:<member ids joined by ,>".
QString groupEgressIdentity(const NodeGroup &group);

// The member the core's "Proxy" selection ends at, following "now" through nested groups; none when the
// answer has no "Proxy" selection or the chain loops.
std::optional<QString> activeProxyLeaf(const Json &proxies);

// The dashboard's map card: where this machine, the front proxy, the node and the exits are, over the
// world's land, with the route between them and a strip of their cities. It polls every 4 s while
// connected (a group's member every tick, a single node and the source every fifth, exits every fifteenth),
// keeps a generation per kind of lookup so stale answers are dropped, and animates the route when it
// changes. Reads the exit location service, the controller and the connection providers of `container`.
// GUI thread only.
class OutletWorldMap : public QWidget {
    Q_OBJECT
public:
    struct Options {
        Clock *clock = nullptr; // the system clock when none
        bool pollTimer = true; // tests drive pollTick() themselves
    };

    OutletWorldMap(ProviderContainer &container, DashboardVm vm, QWidget *parent = nullptr);
    OutletWorldMap(ProviderContainer &container, DashboardVm vm, Options options, QWidget *parent = nullptr);
    ~OutletWorldMap() override;

    // The dashboard hands over its current view model on every rebuild.
    void setVm(DashboardVm vm);
    const DashboardVm &vm() const { return m_vm; }

    // One tick of the 4-second poll.
    void pollTick();

    // What the card shows now (tests and screenshots read these).
    qint64 pollCount() const { return m_pollCount; }
    const std::optional<OutletGeoPoint> &sourcePoint() const { return m_sourcePoint; }
    const std::optional<OutletGeoPoint> &nodePoint() const { return m_nodePoint; }
    const std::optional<OutletGeoPoint> &frontPoint() const { return m_frontPoint; }
    const std::vector<OutletGeoPoint> &egresses() const { return m_egresses; }
    const std::optional<QString> &routeKey() const { return m_routeKey; }
    const std::optional<QString> &egressIdentity() const { return m_egressIdentity; }
    bool sampling() const { return m_sampling; }
    QString stripText() const;
    double revealValue() const;
    double flowValue() const;
    WorldMapCanvas *canvas() const { return m_canvas; }

Q_SIGNALS:
    // After every change of what the card shows.
    void stateChanged();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool isConnected() const;
    bool balancesLoad() const;
    void rebuild();
    void rebuildStrip();
    void placeStrip();
    void updateScene();
    void resetSampled();
    QCoro::Task<> load(bool clear);
    QCoro::Task<> loadSource();
    QCoro::Task<> sampleEgress(int samples);
    void syncRoute();
    void resetRoute();
    std::optional<qint64> port(bool speedTest) const;

    ProviderContainer *m_container;
    Clock &m_clock;
    DashboardVm m_vm;

    WorldMapCanvas *m_canvas;
    QLabel *m_strip;
    QTimer *m_pollTimer;
    QVariantAnimation *m_reveal;
    QVariantAnimation *m_flow;

    qint64 m_pollCount = 0;
    std::optional<QString> m_leafName;
    std::optional<qint64> m_leafNodeId;
    std::optional<QString> m_savedGroupLink;
    std::optional<QString> m_selectionKey;
    std::optional<QString> m_sourceKey;
    qint64 m_sourceGeneration = 0;
    std::optional<QString> m_routeKey;
    std::optional<QString> m_egressIdentity;
    qint64 m_loadGeneration = 0;
    qint64 m_egressGeneration = 0;
    std::optional<OutletGeoPoint> m_sourcePoint;
    std::optional<OutletGeoPoint> m_nodePoint;
    std::vector<OutletGeoPoint> m_egresses;
    std::optional<QString> m_latestEgressIp;
    bool m_sampling = false;
    std::optional<OutletGeoPoint> m_frontPoint;
    bool m_resolved = false;
};

} // namespace vesk
