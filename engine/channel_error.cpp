/*
 * Builds the exception, copying `message` into the base before the member takes it by move.
 */
#include "engine/channel_error.h"

namespace vesk {

ChannelError::ChannelError(std::string code, std::string message, ChannelValue details)
    : std::runtime_error(message)
    , m_code(std::move(code))
    , m_message(std::move(message))
    , m_details(std::move(details))
{ }

} // namespace vesk
