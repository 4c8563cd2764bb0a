#pragma once

// The outbounds of the running configuration: proxies, groups and the built-in DIRECT/REJECT, with the current
// member of every group, delay-test history and the controller's view of them. Select groups start at their
// first member; url-test groups follow the fastest member of the last tests (within their tolerance);
// fallback and load-balance groups use the first member that is alive. Thread-safe (one internal lock).

#include "tools/standin-core/behaviour.h"
#include "tools/standin-core/config.h"
#include "tools/standin-core/text_util.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::standin {

class Outbounds {
public:
    explicit Outbounds(const Behaviour &behaviour);

    // Takes the outbounds of a (re)loaded configuration; selections and test history of names that remain stay.
    void load(const CoreConfig &config);

    bool exists(const std::string &name) const;
    bool isGroup(const std::string &name) const;
    std::vector<std::string> members(const std::string &group) const;
    // Where traffic of the mixed port goes: the group "Proxy", else the first MATCH rule's target, else DIRECT.
    std::string defaultTarget() const;

    // The names from the outbound that finally carries traffic back to `target`: [leaf, ..., target].
    std::vector<std::string> chain(const std::string &target) const;

    enum class SelectOutcome { Selected, UnknownGroup, NotSelectable, UnknownMember };
    SelectOutcome select(const std::string &group, const std::string &member);

    // How a delay test of `name` goes: through the chain to its leaf, whose configured delay decides; without one
    // the test measures a TCP connection to the leaf's server and port (none for DIRECT: the test URL's host).
    struct DelayPlan {
        std::string leaf;
        std::optional<int> delay; // configured by the test; 0: no answer; none: measured
        bool blocked = false; // the leaf is a reject outbound
        bool direct = false; // the leaf connects straight to the destination (DIRECT)
        std::string server;
        int port = 0;
    };
    DelayPlan planDelay(const std::string &name) const;
    // Records a test result (0 = failed) in the history of `name`.
    void recordDelay(const std::string &name, int delay);

    Json proxiesJson() const;
    std::optional<Json> proxyJson(const std::string &name) const;

private:
    struct Entry {
        std::string name;
        bool group = false;
        GroupKind kind = GroupKind::Select;
        std::vector<std::string> members;
        std::string displayType;
        bool udp = false;
        std::string server;
        int port = 0;
        std::string url;
        int tolerance = 0;
    };
    struct Sample {
        std::chrono::system_clock::time_point time;
        int delay = 0;
    };

    const Entry *findLocked(const std::string &name) const;
    std::string nowLocked(const Entry &group, int depth) const;
    bool aliveLocked(const std::string &name, int depth) const;
    std::optional<int> lastDelayLocked(const std::string &name) const;
    std::vector<std::string> chainLocked(const std::string &target) const;
    Json entryJsonLocked(const Entry &entry) const;

    const Behaviour &m_behaviour;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::map<std::string, std::size_t> m_index;
    std::map<std::string, std::string> m_selected; // select groups
    mutable std::map<std::string, std::string> m_fastest; // url-test groups: the pick kept within tolerance
    std::map<std::string, std::deque<Sample>> m_history;
    std::string m_defaultTarget = "DIRECT";
};

} // namespace vesk::standin
