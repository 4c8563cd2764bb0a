#pragma once

#include <QtGlobal>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::core_config {

// The place in the node list of each node id a configuration refers to (members of its groups, the selected
// node, the front proxy): the ids are named first, then each node of the list is offered. A table of the few
// ids asked about stays in the processor's cache however long the list is, where one of every node's id, as
// large as the list, would not; and it is one flat allocation, where a standard map makes one per id.
class IdIndex {
public:
    // Room for `count` ids to be named.
    explicit IdIndex(std::size_t count)
        : m_slots(std::bit_ceil(std::max<std::size_t>(16, 2 * count)))
    { }

    // An id whose place is wanted.
    void want(qint64 id)
    {
        if (2 * (m_wanted + 1) > m_slots.size()) {
            grow();
        }
        Slot &slot = m_slots[slotFor(m_slots, id)];
        if (!slot.used) {
            slot = { id, true, kNone };
            ++m_wanted;
        }
    }

    // The node at `place` has `id`: noted when the id is wanted and has no place yet (the first node of an
    // id counts).
    void offer(qint64 id, std::uint32_t place)
    {
        if (m_wanted == 0) {
            return;
        }
        Slot &slot = m_slots[slotFor(m_slots, id)];
        if (slot.used && slot.place == kNone) {
            slot.place = place;
        }
    }

    // The place noted for a wanted id, or none.
    std::optional<std::uint32_t> find(qint64 id) const
    {
        const Slot &slot = m_slots[slotFor(m_slots, id)];
        if (!slot.used || slot.place == kNone) {
            return std::nullopt;
        }
        return slot.place;
    }

    bool contains(qint64 id) const { return find(id).has_value(); }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct Slot {
        qint64 id = 0;
        bool used = false;
        std::uint32_t place = kNone;
    };

    // The place in `table` (at most half of it used) of the slot of `id`, or of the free slot where it would go.
    static std::size_t slotFor(const std::vector<Slot> &table, qint64 id)
    {
        const std::size_t mask = table.size() - 1;
        // Fibonacci hashing: ids in runs (1, 2, 3, ...) spread over the whole table.
        std::size_t at = static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32);
        for (;; ++at) {
            const Slot &slot = table[at & mask];
            if (!slot.used || slot.id == id) {
                return at & mask;
            }
        }
    }

    void grow()
    {
        std::vector<Slot> larger(2 * m_slots.size());
        for (const Slot &slot : m_slots) {
            if (slot.used) {
                larger[slotFor(larger, slot.id)] = slot;
            }
        }
        m_slots = std::move(larger);
    }

    std::vector<Slot> m_slots;
    std::size_t m_wanted = 0;
};

} // namespace vesk::core_config
