/*
 * Builds each kind of call result by starting from the default success and replacing the
 * alternative held in the variant, which is what the result's queries test.
 */
#include "engine/method_result.h"

namespace vesk {

MethodResult MethodResult::success(ChannelValue value)
{
    MethodResult result;
    result.m_result = std::move(value);
    return result;
}

MethodResult MethodResult::error(std::string code, std::string message, ChannelValue details)
{
    MethodResult result;
    result.m_result = MethodError { std::move(code), std::move(message), std::move(details) };
    return result;
}

MethodResult MethodResult::notImplemented()
{
    MethodResult result;
    result.m_result = NotImplemented {};
    return result;
}

} // namespace vesk
