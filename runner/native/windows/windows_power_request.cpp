/*
 * Keeps the computer and the runner working while asked to, with m_request as the only state: a
 * held handle means that both requests are set. setNeeded makes or drops it, a repeated call with
 * the same value changes nothing, and the destructor drops it too.
 */
#include "runner/native/windows/windows_power_request.h"

#include "runner/native/text_conversion.h"

#include <string>

namespace vesk::runner::native::windows_impl {

WindowsPowerRequest::~WindowsPowerRequest()
{
    setNeeded(false);
}

NativeError WindowsPowerRequest::setNeeded(bool needed)
{
    if (!needed) {
        if (m_request) {
            // N.B. cleared in the reverse order of setting.
            ::PowerClearRequest(m_request.get(), PowerRequestExecutionRequired);
            ::PowerClearRequest(m_request.get(), PowerRequestSystemRequired);
            m_request.reset();
        }
        return kSuccess;
    }
    if (m_request) {
        return kSuccess;
    }
    std::wstring reason = toWide(kPowerRequestReason);
    REASON_CONTEXT context {};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reason.data();
    UniqueHandle request(::PowerCreateRequest(&context));
    if (!request) {
        return ::GetLastError();
    }
    if (!::PowerSetRequest(request.get(), PowerRequestSystemRequired)) {
        return ::GetLastError(); // the request closes with its owner
    }
    if (!::PowerSetRequest(request.get(), PowerRequestExecutionRequired)) {
        // Read before the clearing call, which may overwrite the last error.
        const DWORD error = ::GetLastError();
        ::PowerClearRequest(request.get(), PowerRequestSystemRequired);
        return error;
    }
    // Kept only once both requests are set, so after a failure held() stays false and the next
    // call starts afresh.
    m_request = std::move(request);
    return kSuccess;
}

} // namespace vesk::runner::native::windows_impl
