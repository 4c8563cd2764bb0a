#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::runner::native {

// Conversions between the UTF-8 of channel values and arguments and the UTF-16 of the Windows API.

// Strict: nullopt when `text` is not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are not well-formed).
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// Lenient: every ill-formed sequence becomes U+FFFD (one per maximal ill-formed subpart).
std::u16string utf8ToUtf16Lenient(std::string_view text);
// Strict: nullopt on an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);
// Lenient: an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8Lenient(std::u16string_view text);

// The same text in the platform's wide form (UTF-16 wchar_t on Windows, UTF-32 elsewhere) and back.
std::wstring toWide(std::u16string_view text);
std::u16string fromWide(std::wstring_view text);

} // namespace vesk::runner::native
