/*
 * Gives Windows handles a single owner that closes them on destruction. UniqueResource holds the
 * value and leaves to its traits what counts as empty, what is valid and how to close it, so a new
 * kind of handle needs only a new traits type.
 */
#pragma once

#include <windows.h>

#include <utility>

namespace vesk::runner::native::windows_impl {

// Owns one native resource and frees it with `Traits::close` when it goes (or is reset). `Traits` gives the
// resource type, its empty value and the close function.
template<typename Traits> class UniqueResource {
public:
    using Type = typename Traits::Type;

    UniqueResource() = default;
    explicit UniqueResource(Type value)
        : m_value(value)
    { }
    ~UniqueResource() { reset(); }
    // The source is left empty, so only one of the two objects closes the resource.
    UniqueResource(UniqueResource &&other) noexcept
        : m_value(std::exchange(other.m_value, Traits::empty()))
    { }
    UniqueResource &operator=(UniqueResource &&other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.m_value, Traits::empty()));
        }
        return *this;
    }
    UniqueResource(const UniqueResource &) = delete;
    UniqueResource &operator=(const UniqueResource &) = delete;

    Type get() const { return m_value; }
    bool valid() const { return Traits::valid(m_value); }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing; the caller must close the returned value.
    Type release() { return std::exchange(m_value, Traits::empty()); }
    // The old resource is closed before the new one is stored, so never pass the value already
    // held.
    void reset(Type value = Traits::empty())
    {
        if (Traits::valid(m_value)) {
            Traits::close(m_value);
        }
        m_value = value;
    }

private:
    Type m_value = Traits::empty();
};

struct KernelHandleTraits {
    using Type = HANDLE;
    static Type empty() { return nullptr; }
    // Some Windows calls, such as CreateFileW, report failure with INVALID_HANDLE_VALUE and others
    // with null, so neither is closed.
    static bool valid(Type value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }
    static void close(Type value) { ::CloseHandle(value); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

struct ServiceHandleTraits {
    using Type = SC_HANDLE;
    static Type empty() { return nullptr; }
    static bool valid(Type value) { return value != nullptr; }
    static void close(Type value) { ::CloseServiceHandle(value); }
};
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;

} // namespace vesk::runner::native::windows_impl
