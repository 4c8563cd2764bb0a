#pragma once

#include <string>
#include <string_view>

namespace vesk::platform::windows {

// UTF-8 of the app's edges to the UTF-16 of the Windows API and back; ill-formed input becomes U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

} // namespace vesk::platform::windows
