/*
 * Looks up one key in a call's argument value and hands it back as the C++ type the caller wants.
 * The typed readers all go through argumentValue and then check the stored kind with getIf, so a
 * missing key, a wrong kind and an argument that is not a map end in the same default.
 */
#include "runner/native/channel_arguments.h"

#include "runner/native/text_conversion.h"

namespace vesk::runner::native {

const ChannelValue *argumentValue(const ChannelValue &arguments, std::string_view key)
{
    const ChannelMap *map = arguments.getIf<ChannelMap>();
    return map ? map->find(key) : nullptr;
}

bool readFlag(const ChannelValue &arguments, std::string_view key)
{
    const ChannelValue *value = argumentValue(arguments, key);
    const bool *flag = value ? value->getIf<bool>() : nullptr;
    return flag ? *flag : false;
}

std::u16string readStrictText(const ChannelValue &arguments, std::string_view key)
{
    const ChannelValue *value = argumentValue(arguments, key);
    const std::string *text = value ? value->getIf<std::string>() : nullptr;
    if (!text || text->empty()) {
        return {};
    }
    // One ill-formed sequence drops the whole text, so the caller cannot tell it from a missing
    // key.
    return utf8ToUtf16(*text).value_or(std::u16string());
}

std::u16string readLenientText(const ChannelValue &arguments, std::string_view key)
{
    const ChannelValue *value = argumentValue(arguments, key);
    const std::string *text = value ? value->getIf<std::string>() : nullptr;
    return text ? utf8ToUtf16Lenient(*text) : std::u16string();
}

double readDouble(const ChannelValue &arguments, std::string_view key, double fallback)
{
    const ChannelValue *value = argumentValue(arguments, key);
    const double *number = value ? value->getIf<double>() : nullptr;
    return number ? *number : fallback;
}

} // namespace vesk::runner::native
