/*
 * Turns Win32 error codes into readable text and converts between UTF-8 and the UTF-16 of Windows
 * calls. Both conversions ask for the needed length first and then fill a string of that size.
 */
#include "sharing-service/windows/windows_error.h"

namespace vesk::sharing::windows_impl {

std::string errorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer.
    // Placeholders such as %1 stay in the text, since no arguments are supplied.
    const DWORD length
        = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
    if (buffer) {
        ::LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    // A code without a system message still yields its number.
    return text.empty() ? "Windows error " + std::to_string(code) : narrow(text);
}

std::wstring widen(std::string_view text)
{
    // The conversion call rejects a length of zero.
    if (text.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view text)
{
    if (text.empty()) {
        return {};
    }
    const int size
        = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

} // namespace vesk::sharing::windows_impl
