#pragma once

#include "client/core/state/notifier.h"

#include <QPointer>

#include <utility>

namespace vesk {

// A holder of the latest value that emits changed() on every assignment, also of a value that looks the
// same: the core's states have no value equality, and every assignment is news to its watchers.
template<typename T> class ValueFeed : public Notifier {
public:
    explicit ValueFeed(T initial = T {}, QObject *parent = nullptr)
        : Notifier(parent)
        , m_value(std::move(initial))
    { }
    const T &value() const { return m_value; }
    void set(T value)
    {
        m_value = std::move(value);
        Q_EMIT changed();
    }

private:
    T m_value;
};

// A provider's view of another feed: its current value first, then every value assigned there, until it is
// disposed (then it no longer follows).
template<typename T> class FeedMirror : public ValueFeed<T> {
public:
    explicit FeedMirror(ValueFeed<T> &source)
        : ValueFeed<T>(source.value())
        , m_source(&source)
    {
        QObject::connect(&source, &Notifier::changed, this, [this] {
            if (m_source) {
                this->set(m_source->value());
            }
        });
    }
    void dispose()
    {
        if (m_source) {
            QObject::disconnect(m_source, nullptr, this, nullptr);
        }
        m_source = nullptr;
    }

private:
    QPointer<ValueFeed<T>> m_source;
};

} // namespace vesk
