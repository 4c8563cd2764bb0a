#pragma once

#include <QObject>

#include <utility>

namespace vesk {

// Base of every state holder that views watch: emits changed() after its state changed.
class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void changed();
};

// A notifier holding one value; setting an equal value does not notify.
template<typename T>
class ValueNotifier : public Notifier {
public:
    explicit ValueNotifier(T initial = T{}, QObject *parent = nullptr)
        : Notifier(parent)
        , m_value(std::move(initial))
    {
    }
    const T &value() const { return m_value; }
    void setValue(T value)
    {
        if constexpr (requires(const T &a, const T &b) { a == b; }) {
            if (m_value == value) {
                return;
            }
        }
        m_value = std::move(value);
        Q_EMIT changed();
    }

private:
    T m_value;
};

} // namespace vesk
