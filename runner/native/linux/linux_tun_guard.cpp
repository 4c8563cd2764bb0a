#include "runner/native/linux/linux_tun_guard.h"

#include "runner/native/linux/linux_network.h"
#include "runner/native/text_conversion.h"

#include <net/if.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vesk::runner::native::linux_impl {

namespace {

class RecordedSession : public GuardSession {
public:
    RecordedSession(std::shared_ptr<GuardRecord> record, std::vector<PlannedFilter> filters)
        : m_record(std::move(record))
        , m_number(++m_record->installed)
    {
        m_record->live.emplace_back(m_number, std::move(filters));
    }
    ~RecordedSession() override
    {
        std::erase_if(m_record->live, [this](const auto &entry) { return entry.first == m_number; });
    }

private:
    std::shared_ptr<GuardRecord> m_record;
    int m_number;
};

// The canonical path's bytes; the error when the program does not exist.
NativeError applicationId(const std::u16string &path, AppId &id)
{
    const auto utf8 = utf16ToUtf8(path);
    if (!utf8 || utf8->empty()) {
        return kErrorInvalidParameter;
    }
    char resolved[PATH_MAX];
    if (!::realpath(utf8->c_str(), resolved)) {
        return nativeErrorFromErrno(errno);
    }
    const std::string canonical(resolved);
    id.assign(canonical.begin(), canonical.end());
    return kSuccess;
}

} // namespace

RecordingGuardBackend::RecordingGuardBackend()
    : m_record(std::make_shared<GuardRecord>())
{ }

GuardInstallResult RecordingGuardBackend::install(const GuardRequest &request)
{
    GuardPlanInput input;
    input.blockAll = request.blockAll;
    if (!request.device.empty()) {
        const auto name = utf16ToUtf8(request.device);
        input.tunInterfaceIndex = name ? ::if_nametoindex(name->c_str()) : 0;
        if (input.tunInterfaceIndex == 0 && !request.blockAll) {
            return { name ? nativeErrorFromErrno(errno) : kErrorInvalidParameter, nullptr };
        }
    } else if (!request.blockAll) {
        return { kErrorInvalidParameter, nullptr };
    }
    if (const NativeError error = applicationId(request.corePath, input.coreAppId); error != kSuccess) {
        return { error, nullptr };
    }
    if (!request.extraProgram.empty()) {
        AppId extra;
        if (const NativeError error = applicationId(request.extraProgram, extra); error != kSuccess) {
            return { error, nullptr };
        }
        input.extraAppId = std::move(extra);
    }
    if (input.tunInterfaceIndex != 0) {
        InterfaceAddresses addresses = interfaceAddresses(input.tunInterfaceIndex);
        input.tunIpv4Addresses = std::move(addresses.ipv4);
        input.tunIpv6Addresses = std::move(addresses.ipv6);
    }
    return { kSuccess, std::make_unique<RecordedSession>(m_record, planGuardFilters(input)) };
}

bool RecordingGuardBackend::isTunReady(const std::u16string &device)
{
    const auto name = utf16ToUtf8(device);
    return name && isInterfaceTunReady(*name);
}

} // namespace vesk::runner::native::linux_impl
