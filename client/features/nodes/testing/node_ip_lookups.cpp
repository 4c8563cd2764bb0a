/*
 * Keeps a register of running IP lookups so that shutdown can end them early and then wait for
 * their clean-up. begin() hands out a Lookup whose destruction removes its entry from the shared
 * state and emits ended(), which is what shutDown() waits for. The map holds the cut objects
 * weakly, so the register does not keep a lookup's cut alive. sweepLeftovers() stores its
 * background work in the same state, and shutDown() awaits that last.
 */
#include "client/features/nodes/testing/node_ip_lookups.h"

#include "client/core/async/background.h"
#include "client/core/async/next_signal.h"
#include "client/features/nodes/testing/probe_folders.h"

#include <QDir>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {

void NodeIPLookupCut::cut(const QString &reason)
{
    if (m_reason) {
        return;
    }
    // Stored before the signal, so that a slot already sees isCut() and the reason.
    m_reason = reason;
    Q_EMIT cutShort();
}

NodeIPLookups::Lookup::Lookup(
    std::shared_ptr<detail::NodeIPLookupsState> state, quint64 id, std::shared_ptr<NodeIPLookupCut> cut)
    : m_state(std::move(state))
    , m_id(id)
    , m_cut(std::move(cut))
{ }

// Moving empties the other's m_state, and the destructor tests it, so one lookup is reported as
// ended once however often it was moved.
NodeIPLookups::Lookup::Lookup(Lookup &&other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(other.m_id)
    , m_cut(std::move(other.m_cut))
{ }

NodeIPLookups::Lookup::~Lookup()
{
    if (m_state) {
        // Erased before the signal, so that a shutDown() woken by it finds the map without this
        // entry.
        m_state->running.erase(m_id);
        Q_EMIT m_state->ended();
    }
}

NodeIPLookups::NodeIPLookups()
    : m_state(std::make_shared<detail::NodeIPLookupsState>())
{ }

std::optional<NodeIPLookups::Lookup> NodeIPLookups::begin()
{
    if (m_state->shuttingDown) {
        return std::nullopt;
    }
    auto cut = std::make_shared<NodeIPLookupCut>();
    const quint64 id = ++m_state->nextId;
    m_state->running[id] = cut;
    return Lookup(m_state, id, std::move(cut));
}

void NodeIPLookups::sweepLeftovers(QStringList prefixes)
{
    std::function<int()> sweep = [folder = QDir::tempPath(), prefixes = std::move(prefixes)] {
        return removeLeftoverProbeFolders(folder, prefixes);
    };
    auto removing = [](std::function<int()> work) -> QCoro::Task<> {
        try {
            co_await runInBackground<int>(std::move(work));
        } catch (...) {
            // What cannot be removed now is tried again at the next start.
        }
    };
    m_state->sweep = SharedFuture<>(removing(std::move(sweep)));
}

QCoro::Task<> NodeIPLookups::shutDown()
{
    // The coroutine holds its own reference, so the state outlives the waits below even if this
    // object goes.
    const std::shared_ptr<detail::NodeIPLookupsState> state = m_state;
    state->shuttingDown = true;
    // N.B. copied first: a cut lookup may end inside the signal and leave the map.
    std::vector<std::shared_ptr<NodeIPLookupCut>> cuts;
    for (const auto &[id, weak] : state->running) {
        if (auto cut = weak.lock()) {
            cuts.push_back(std::move(cut));
        }
    }
    for (const auto &cut : cuts) {
        cut->cut(u"the app is shutting down"_s);
    }
    // The strong references are dropped before the wait, or this frame would keep the cut objects
    // alive throughout it.
    cuts.clear();
    // The shutdown step bounds the whole wait; each round re-checks in case an end came between two waits.
    while (!state->running.empty()) {
        co_await nextSignal(state.get(), &detail::NodeIPLookupsState::ended, 1s);
    }
    const SharedFuture<> sweep = state->sweep;
    co_await sweep.wait();
}

} // namespace vesk
