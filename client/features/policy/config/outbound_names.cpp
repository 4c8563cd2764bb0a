#include "client/features/policy/config/outbound_names.h"

#include "client/features/policy/config/core_config_constants.h"
#include "client/shared/json.h"
#include "client/shared/uri.h"

#include <QStringList>

#include <algorithm>
#include <bit>
#include <functional>

namespace vesk::core_config {
namespace {

const QStringList &reservedNames()
{
    static const QStringList names { proxyGroupName(), autoGroupName(), fallbackGroupName(), directName(),
        rejectName() };
    return names;
}

// Whether `name` equals a reserved name once both are case-folded.
bool foldsToReserved(std::string_view name)
{
    // The reserved names run from four ("Auto") to eight ("Fallback") UTF-16 units, which take 4 to 24
    // bytes of UTF-8; folding allocates, so other lengths are ruled out first.
    if (name.size() < 4 || name.size() > 24) {
        return false;
    }
    if (isAscii(name)) {
        // ASCII folds to ASCII lower case.
        const QLatin1StringView latin(name.data(), static_cast<qsizetype>(name.size()));
        return std::any_of(reservedNames().begin(), reservedNames().end(), [&latin](const QString &reserved) {
            return reserved.size() == latin.size() && latin.compare(reserved, Qt::CaseInsensitive) == 0;
        });
    }
    // Some other characters fold to ASCII letters (the Kelvin sign to "k").
    const QString folded = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded();
    return std::any_of(reservedNames().begin(), reservedNames().end(),
        [&folded](const QString &reserved) { return folded == reserved.toCaseFolded(); });
}

std::uint32_t hashOf(std::string_view text)
{
    const std::size_t hash = std::hash<std::string_view> {}(text);
    // Never 0, so that a slot's high half tells nothing about it being free.
    return static_cast<std::uint32_t>(hash ^ (hash >> 32)) | 1u;
}

constexpr std::size_t kFirstSlots = 64;

} // namespace

OutboundNames::OutboundNames()
{
    rehash(kFirstSlots);
    for (const QString &reserved : reservedNames()) {
        std::string text = toUtf8(reserved);
        const std::uint32_t hash = hashOf(text);
        insert(std::move(text), hash);
    }
}

void OutboundNames::reserve(std::size_t count)
{
    m_names.reserve(m_names.size() + count);
    // At most half the slots in use.
    const std::size_t wanted = std::bit_ceil(std::max(kFirstSlots, 2 * (m_names.size() + count)));
    if (wanted > m_slots.size()) {
        rehash(wanted);
    }
}

void OutboundNames::rehash(std::size_t slotCount)
{
    m_slots.assign(slotCount, 0);
    const std::size_t mask = slotCount - 1;
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        const std::uint32_t hash = hashOf(m_names[i].text);
        std::size_t at = hash & mask;
        while (m_slots[at] != 0) {
            at = (at + 1) & mask;
        }
        m_slots[at] = (std::uint64_t(hash) << 32) | (i + 1);
    }
}

OutboundNames::Name *OutboundNames::find(std::string_view text, std::uint32_t hash)
{
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = m_slots[at];
        if (slot == 0) {
            return nullptr;
        }
        if (static_cast<std::uint32_t>(slot >> 32) == hash) {
            Name &name = m_names[static_cast<std::uint32_t>(slot) - 1];
            if (name.text == text) {
                return &name;
            }
        }
    }
}

OutboundNames::Name &OutboundNames::insert(std::string text, std::uint32_t hash)
{
    if (2 * (m_names.size() + 1) > m_slots.size()) {
        rehash(2 * m_slots.size());
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = hash & mask;
    while (m_slots[at] != 0) {
        at = (at + 1) & mask;
    }
    m_names.push_back({ std::move(text) });
    m_slots[at] = (std::uint64_t(hash) << 32) | m_names.size();
    return m_names.back();
}

std::string OutboundNames::take(const QString &name)
{
    const QString trimmed = name.trimmed();
    std::string base = trimmed.isEmpty() ? std::string("Node") : toUtf8(trimmed);
    const std::uint32_t baseHash = hashOf(base);
    Name *taken = find(base, baseHash);
    if (!taken && !foldsToReserved(base)) {
        return insert(std::move(base), baseHash).text;
    }
    if (!taken) {
        // A name that folds to a reserved one is taken without being held: it is held from now on, for the
        // count of its suffixes (being held changes nothing else, it stays taken either way).
        taken = &insert(base, baseHash);
    }
    int suffix = taken->lastSuffix;
    std::string unique;
    std::uint32_t hash = 0;
    do {
        ++suffix;
        unique = base + " #" + std::to_string(suffix);
        hash = hashOf(unique);
    } while (find(unique, hash) || foldsToReserved(unique));
    // `taken` may move as the name goes in: the suffix is noted first.
    taken->lastSuffix = suffix;
    return insert(std::move(unique), hash).text;
}

} // namespace vesk::core_config
