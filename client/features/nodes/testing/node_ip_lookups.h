#pragma once

#include "client/core/async/shared_future.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>

namespace vesk {

// Tells one IP lookup to end at once: the app shuts down, or the lookup's probe core ended (the browser has
// no way out any more). Event-loop thread only.
class NodeIPLookupCut final : public QObject {
    Q_OBJECT
public:
    bool isCut() const { return m_reason.has_value(); }
    QString reason() const { return m_reason.value_or(QString()); }
    // The first call emits cutShort; later ones do nothing.
    void cut(const QString &reason);

Q_SIGNALS:
    void cutShort();

private:
    std::optional<QString> m_reason;
};

namespace detail {

struct NodeIPLookupsState final : QObject {
    Q_OBJECT
public:
    bool shuttingDown = false;
    quint64 nextId = 0;
    std::map<quint64, std::weak_ptr<NodeIPLookupCut>> running;
    SharedFuture<> sweep;

Q_SIGNALS:
    void ended();
};

} // namespace detail

// The IP lookups under way, each from the making of its first temporary folder to the deletion of its last,
// so that the app's shutdown can cut them short and wait until they have cleaned up. Event-loop thread only.
class NodeIPLookups {
public:
    // One lookup under way; destroying it says that its clean-up is done.
    class Lookup {
    public:
        Lookup(std::shared_ptr<detail::NodeIPLookupsState> state, quint64 id, std::shared_ptr<NodeIPLookupCut> cut);
        Lookup(Lookup &&other) noexcept;
        Lookup &operator=(Lookup &&) = delete;
        Lookup(const Lookup &) = delete;
        ~Lookup();

        const std::shared_ptr<NodeIPLookupCut> &cut() const { return m_cut; }

    private:
        std::shared_ptr<detail::NodeIPLookupsState> m_state;
        quint64 m_id;
        std::shared_ptr<NodeIPLookupCut> m_cut;
    };

    NodeIPLookups();

    // A lookup begins; none once the app is shutting down (the lookup then does nothing).
    std::optional<Lookup> begin();
    bool isShuttingDown() const { return m_state->shuttingDown; }

    // Removes, in the background, the folders that lookups of runs which ended before their clean-up left in
    // the system's temporary folder (removeLeftoverProbeFolders with `prefixes`).
    void sweepLeftovers(QStringList prefixes);

    // Cuts every lookup under way short and completes once each has cleaned up, and the sweep is done.
    // Lookups asked for from now on do not begin.
    QCoro::Task<> shutDown();

private:
    std::shared_ptr<detail::NodeIPLookupsState> m_state;
};

} // namespace vesk
