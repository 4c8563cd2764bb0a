/*
 * Turns the raw process arguments into UTF-8 strings and looks for the restart flag among them.
 * Both converters add exactly one string per input argument, so positions survive even where a
 * text is unusable.
 */
#include "runner/native/command_line.h"

#include "runner/native/text_conversion.h"

#include <algorithm>

namespace vesk::runner::native {

std::vector<std::string> argumentsFromUtf16(const std::vector<std::u16string_view> &arguments)
{
    std::vector<std::string> result;
    result.reserve(arguments.size());
    for (std::u16string_view argument : arguments) {
        // The cut comes first, so the search for the zero never looks beyond the limit.
        argument = argument.substr(0, std::min(argument.size(), kMaxArgumentUnits));
        if (const auto zero = argument.find(u'\0'); zero != std::u16string_view::npos) {
            argument = argument.substr(0, zero);
        }
        result.push_back(utf16ToUtf8(argument).value_or(std::string()));
    }
    return result;
}

std::vector<std::string> argumentsFromUtf8(const std::vector<std::string_view> &arguments)
{
    std::vector<std::string> result;
    result.reserve(arguments.size());
    for (const std::string_view argument : arguments) {
        // The conversion serves only as a validity test; the original bytes are kept.
        result.push_back(utf8ToUtf16(argument) ? std::string(argument) : std::string());
    }
    return result;
}

bool hasWaitForRestart(const std::vector<std::string> &arguments)
{
    return std::find(arguments.begin(), arguments.end(), kWaitForRestartFlag) != arguments.end();
}

} // namespace vesk::runner::native
