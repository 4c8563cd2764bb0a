#include "client/core/state/provider_container.h"

#include <algorithm>

namespace vesk {

ProviderContainer::ProviderContainer() = default;

ProviderContainer::~ProviderContainer()
{
    dispose();
}

ProviderContainer::Entry *ProviderContainer::find(const void *key)
{
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [key](const Entry &e) { return e.key == key; });
    return it == m_entries.end() ? nullptr : &*it;
}

bool ProviderContainer::contains(const void *providerKey) const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [providerKey](const Entry &e) { return e.key == providerKey; });
}

bool ProviderContainer::isCreating(const void *key) const
{
    return std::find(m_creating.begin(), m_creating.end(), key) != m_creating.end();
}

void ProviderContainer::add(const void *key, const char *name, std::any object, std::function<void()> dispose)
{
    if (Entry *existing = find(key)) {
        existing->object = std::move(object);
        existing->dispose = std::move(dispose);
    } else {
        m_entries.push_back(Entry { key, name, std::move(object), std::move(dispose) });
    }
    Q_EMIT created(key);
}

void ProviderContainer::dispose()
{
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    // N.B. objects are released one at a time, newest first, so that an object can still use what it
    // was built from while it disposes itself.
    while (!m_entries.empty()) {
        Entry entry = std::move(m_entries.back());
        m_entries.pop_back();
        if (entry.dispose) {
            try {
                entry.dispose();
            } catch (...) {
                // Disposal goes on for the remaining objects; the shutdown step logs the container as a whole.
            }
        }
        entry.object.reset();
    }
    Q_EMIT disposed();
}

} // namespace vesk
