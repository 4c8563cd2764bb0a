#pragma once

#include <windows.h>

#include <utility>

namespace vesk::platform::windows {

// Owns one open registry key and closes it when it goes.
class UniqueKey {
public:
    UniqueKey() = default;
    ~UniqueKey() { reset(); }
    UniqueKey(UniqueKey &&other) noexcept
        : m_key(std::exchange(other.m_key, nullptr))
    { }
    UniqueKey &operator=(UniqueKey &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_key = std::exchange(other.m_key, nullptr);
        }
        return *this;
    }
    UniqueKey(const UniqueKey &) = delete;
    UniqueKey &operator=(const UniqueKey &) = delete;

    HKEY get() const { return m_key; }
    // For the out-parameter of RegOpenKeyEx and RegCreateKeyEx; closes a key held before.
    HKEY *receive()
    {
        reset();
        return &m_key;
    }
    void reset()
    {
        if (m_key) {
            ::RegCloseKey(m_key);
            m_key = nullptr;
        }
    }

private:
    HKEY m_key = nullptr;
};

} // namespace vesk::platform::windows
