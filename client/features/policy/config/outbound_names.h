#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    struct Name {
        std::string text;
        // For a name that was asked for while taken: the last suffix handed out for it. Names are never
        // released, so the search for the next free suffix goes on from there (keeps thousands of equal
        // names linear).
        int lastSuffix = 1;
    };

    // The place of `text` in m_names, or none.
    Name *find(std::string_view text, std::uint32_t hash);
    Name &insert(std::string text, std::uint32_t hash);
    void rehash(std::size_t slotCount);

    // One flat table of slots (the name's hash in the high half, its place in m_names plus one in the low
    // half; 0 for free) over the names in the order taken: a table of one allocation per name, as the
    // standard sets are, made a build of 100,000 nodes spend more time in the allocator than in its own work.
    std::vector<Name> m_names;
    std::vector<std::uint64_t> m_slots;
};

} // namespace vesk::core_config
