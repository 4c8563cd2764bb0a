/*
 * Takes the program's arguments from the Windows command line instead of from its parameter, which
 * is ignored, and returns an empty list if parsing fails.
 */
#include "runner/native/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>

namespace vesk::runner::native {

std::vector<std::string> processArguments(const std::vector<std::string_view> &)
{
    int count = 0;
    LPWSTR *arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!arguments) {
        return {};
    }
    std::vector<std::u16string_view> views;
    // Index 0 is the program name. The views point into the parsed block, so they must be
    // converted before LocalFree.
    for (int index = 1; index < count; ++index) {
        const std::size_t length = ::wcsnlen(arguments[index], kMaxArgumentUnits);
        views.emplace_back(reinterpret_cast<const char16_t *>(arguments[index]), length);
    }
    std::vector<std::string> result = argumentsFromUtf16(views);
    ::LocalFree(arguments);
    return result;
}

} // namespace vesk::runner::native
