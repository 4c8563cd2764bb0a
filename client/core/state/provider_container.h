#pragma once

#include "client/core/state/provider.h"
#include "client/core/errors/app_exception.h"

#include <QObject>
#include <QString>

#include <any>
#include <concepts>
#include <memory>
#include <vector>

namespace vesk {

// The dependency scope of all app state: created in start-up phase one, disposed by the shutdown
// step "providers". Objects are created at first read and disposed in reverse creation order
// (their `dispose()` is called when they have one). Event-loop thread only.
class ProviderContainer : public QObject {
    Q_OBJECT
public:
    ProviderContainer();
    ~ProviderContainer() override;

    // The provider's object, created on first read. A failing creation is passed on and not cached.
    // Reading a disposed container is a StateError.
    template<typename T>
    std::shared_ptr<T> read(const Provider<T> &provider)
    {
        if (m_disposed) {
            throw StateError(QStringLiteral("Provider %1 read after its container was disposed")
                                 .arg(QString::fromUtf8(provider.name)));
        }
        if (Entry *entry = find(&provider)) {
            return std::any_cast<std::shared_ptr<T>>(entry->object);
        }
        if (isCreating(&provider)) {
            throw StateError(QStringLiteral("Provider %1 depends on itself").arg(QString::fromUtf8(provider.name)));
        }
        m_creating.push_back(&provider);
        std::shared_ptr<T> object;
        try {
            object = provider.create(*this);
        } catch (...) {
            m_creating.pop_back();
            throw;
        }
        m_creating.pop_back();
        add(&provider, provider.name, object, disposerFor(object));
        return object;
    }

    // Whether the provider's object exists already (tests and shutdown use this; reading creates).
    bool contains(const void *providerKey) const;

    // The provider's object when it exists already, else null; never creates it. Views that only follow an
    // object which a later start-up step makes use this with `created`.
    template<typename T>
    std::shared_ptr<T> existing(const Provider<T> &provider)
    {
        if (m_disposed) {
            return nullptr;
        }
        Entry *entry = find(&provider);
        return entry ? std::any_cast<std::shared_ptr<T>>(entry->object) : nullptr;
    }

    // Puts a ready object in place of the provider's factory (tests, and scopes that inject services).
    template<typename T>
    void overrideWith(const Provider<T> &provider, std::shared_ptr<T> object)
    {
        add(&provider, provider.name, object, disposerFor(object));
    }

    // Disposes every created object in reverse creation order; later reads fail. Runs once.
    void dispose();
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void disposed();
    // A provider's object was made (or put in place); `providerKey` is the provider's address.
    void created(const void *providerKey);

private:
    struct Entry {
        const void *key;
        const char *name;
        std::any object;
        std::function<void()> dispose;
    };

    template<typename T>
    static std::function<void()> disposerFor(const std::shared_ptr<T> &object)
    {
        if constexpr (requires(T &t) { t.dispose(); }) {
            std::weak_ptr<T> weak = object;
            return [weak] {
                if (auto strong = weak.lock()) {
                    strong->dispose();
                }
            };
        } else {
            return {};
        }
    }

    Entry *find(const void *key);
    bool isCreating(const void *key) const;
    void add(const void *key, const char *name, std::any object, std::function<void()> dispose);

    std::vector<Entry> m_entries;
    std::vector<const void *> m_creating;
    bool m_disposed = false;
};

} // namespace vesk
