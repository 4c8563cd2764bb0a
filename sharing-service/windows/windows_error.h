#pragma once

#include "sharing-service/result.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Small Windows helpers of the sharing service: error texts, text conversion, handle owners.
namespace vesk::sharing::windows_impl {

// The system's message for a Win32 error code, without the trailing line break.
std::string errorText(DWORD code);
inline Error win32Error(DWORD code)
{
    return Error { errorText(code) };
}
inline Error lastError()
{
    return win32Error(::GetLastError());
}

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// Owners that close their handle with the right function on every path. A HANDLE is empty when null or
// INVALID_HANDLE_VALUE; other handle types when null.
template<typename Handle, auto Close> class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle)
        : m_handle(handle)
    { }
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle &&other) noexcept
        : m_handle(std::exchange(other.m_handle, Handle {}))
    { }
    UniqueHandle &operator=(UniqueHandle &&other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.m_handle, Handle {}));
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;

    Handle get() const { return m_handle; }
    explicit operator bool() const { return valid(m_handle); }
    Handle release() { return std::exchange(m_handle, Handle {}); }
    void reset(Handle handle = Handle {})
    {
        if (valid(m_handle)) {
            Close(m_handle);
        }
        m_handle = handle;
    }

private:
    static bool valid(Handle handle)
    {
        if constexpr (std::is_same_v<Handle, HANDLE>) {
            return handle != nullptr && handle != INVALID_HANDLE_VALUE;
        } else {
            return handle != Handle {};
        }
    }
    Handle m_handle {};
};

inline void closeHandle(HANDLE handle)
{
    ::CloseHandle(handle);
}
inline void closeServiceHandle(SC_HANDLE handle)
{
    ::CloseServiceHandle(handle);
}
inline void closeKey(HKEY key)
{
    ::RegCloseKey(key);
}
inline void freeLocal(HLOCAL memory)
{
    ::LocalFree(memory);
}

using Handle = UniqueHandle<HANDLE, closeHandle>;
using FileHandle = Handle;
using ServiceHandle = UniqueHandle<SC_HANDLE, closeServiceHandle>;
using KeyHandle = UniqueHandle<HKEY, closeKey>;
using LocalMemory = UniqueHandle<HLOCAL, freeLocal>;

} // namespace vesk::sharing::windows_impl
