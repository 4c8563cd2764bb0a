#pragma once

#include <QString>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vesk::core_config {

// Hands out the unique outbound names of one configuration, in UTF-8 as the document holds them. The
// reserved names ("Proxy", "Auto", "Fallback", "DIRECT", "REJECT") are taken before any other and
// clash regardless of case, so that no node or group can pass for a built-in outbound; other names
// clash only when equal.
class OutboundNames {
public:
    OutboundNames();

    // The given name trimmed ("Node" when blank), or the first free form of it with " #2", " #3", ...
    // appended; the result is taken from then on.
    std::string take(const QString &name);
    // Room for `count` more names, so that handing out thousands never rebuilds the table.
    void reserve(std::size_t count);

private:
    bool isTaken(const std::string &name) const;

    std::unordered_set<std::string> m_taken;
    // Per base name, the last suffix handed out: names are never released, so the search for the
    // next free suffix can go on from there (keeps thousands of equal names linear).
    std::unordered_map<std::string, int> m_lastSuffix;
};

} // namespace vesk::core_config
