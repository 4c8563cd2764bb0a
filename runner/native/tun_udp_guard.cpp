/*
 * Holds the one active filter set as a session object and swaps it whenever the settings change.
 * enable asks the backend for a new set and stores the arguments, so that setExtraProgram can
 * later rebuild the set from them. Dropping the session is what ends a set, in disable as in the
 * destructor.
 */
#include "runner/native/tun_udp_guard.h"

namespace vesk::runner::native {

TunUdpGuard::TunUdpGuard(std::unique_ptr<GuardBackend> backend)
    : m_backend(std::move(backend))
{ }

TunUdpGuard::~TunUdpGuard()
{
    disable();
}

NativeError TunUdpGuard::enable(const std::u16string &corePath, const std::u16string &device, bool blockAll)
{
    m_lastDetail.clear();
    if (device.empty() && !blockAll) {
        return kErrorInvalidParameter;
    }
    GuardInstallResult result = m_backend->install({ corePath, device, m_extraProgram, blockAll });
    m_lastDetail = std::move(result.detail);
    if (result.error != kSuccess) {
        return result.error;
    }
    if (!result.session) {
        return kErrorInvalidParameter; // a backend that reports success without a set installed nothing
    }
    // N.B. the new set is committed before the old one goes, so there is no moment without protection.
    std::unique_ptr<GuardSession> previous = std::move(m_session);
    m_session = std::move(result.session);
    previous.reset();
    // Stored only after success, so a later rebuild uses the settings of the set in force.
    m_corePath = corePath;
    m_device = device;
    m_blockAll = blockAll;
    return kSuccess;
}

void TunUdpGuard::disable()
{
    m_session.reset();
}

NativeError TunUdpGuard::setExtraProgram(const std::u16string &path)
{
    if (path == m_extraProgram) {
        return kSuccess;
    }
    std::u16string previous = std::move(m_extraProgram);
    // Must be set before enable runs, since enable reads the extra program from this member.
    m_extraProgram = path;
    if (!active()) {
        return kSuccess;
    }
    const NativeError error = enable(m_corePath, m_device, m_blockAll);
    if (error != kSuccess) {
        m_extraProgram = std::move(previous);
    }
    return error;
}

bool TunUdpGuard::isTunReady(const std::u16string &device)
{
    return m_backend->isTunReady(device);
}

} // namespace vesk::runner::native
