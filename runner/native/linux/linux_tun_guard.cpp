/*
 * Turns a guard request into a filter plan, keeps the plan in a shared record and describes it in
 * one line. install() checks the adapter name, resolves the program paths, reads the adapter's
 * addresses when it is present and passes all this to planGuardFilters. The plan goes into a
 * session, which lists it in the record while the session exists and takes it out when destroyed.
 * Backend and sessions share ownership of the record, so a session may outlive its backend.
 */
#include "runner/native/linux/linux_tun_guard.h"

#include "runner/native/linux/linux_network.h"
#include "runner/native/text_conversion.h"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vesk::runner::native::linux_impl {

namespace {

class RecordedSession : public GuardSession {
public:
    // The number is counted up through m_record, because `record` is already moved from; this
    // relies on m_record being declared before m_number. The first set gets number 1.
    RecordedSession(std::shared_ptr<GuardRecord> record, std::vector<PlannedFilter> filters)
        : m_record(std::move(record))
        , m_number(++m_record->installed)
    {
        m_record->live.emplace_back(m_number, std::move(filters));
    }
    ~RecordedSession() override
    {
        // Removed by number and not by position, since sessions may end in any order: with sets 1,
        // 2 and 3 live, ending 2 leaves 1 and 3, and current() still gives 3.
        std::erase_if(m_record->live, [this](const auto &entry) { return entry.first == m_number; });
    }

private:
    std::shared_ptr<GuardRecord> m_record;
    int m_number;
};

// The canonical path's bytes; the error (and why, in the system's words) when the program does not exist.
NativeError applicationId(const std::u16string &path, AppId &id, std::string &why)
{
    const auto utf8 = utf16ToUtf8(path);
    if (!utf8 || utf8->empty()) {
        why = "no program path was given";
        return kErrorInvalidParameter;
    }
    char resolved[PATH_MAX];
    // realpath fails when the file is missing and resolves symbolic links, so a link and its
    // target give the same id.
    if (!::realpath(utf8->c_str(), resolved)) {
        // errno is copied at once, as building the text may change it.
        const int error = errno;
        why = *utf8 + ": " + std::strerror(error);
        return nativeErrorFromErrno(error);
    }
    const std::string canonical(resolved);
    id.assign(canonical.begin(), canonical.end());
    return kSuccess;
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// One line that says what was recorded: the filters per layer, who is exempt, the adapter and what is blocked.
std::string describePlan(const std::vector<PlannedFilter> &plan, const GuardPlanInput &input, const std::string &device,
    const std::string &deviceProblem)
{
    const auto onLayer = [&plan](GuardLayer layer) {
        return std::count_if(plan.begin(), plan.end(), [layer](const PlannedFilter &f) { return f.layer == layer; });
    };
    std::string text
        = "plan recorded, no kernel filter installed on Linux: " + std::to_string(onLayer(GuardLayer::ConnectV4))
        + " filters for IPv4 and " + std::to_string(onLayer(GuardLayer::ConnectV6))
        + " for IPv6; exempt: " + std::string(input.coreAppId.begin(), input.coreAppId.end());
    if (input.extraAppId) {
        text += ", " + std::string(input.extraAppId->begin(), input.extraAppId->end());
    }
    // Index 0 with a name means that the lookup failed, and `deviceProblem` then holds the words
    // for it; without a name the text leaves the adapter out.
    if (input.tunInterfaceIndex != 0) {
        text += "; adapter " + quoted(device) + " (index " + std::to_string(input.tunInterfaceIndex) + ", "
            + std::to_string(input.tunIpv4Addresses.size() + input.tunIpv6Addresses.size()) + " addresses) passes";
    } else if (!device.empty()) {
        text += "; adapter " + quoted(device) + " " + deviceProblem + ", so no adapter permits";
    }
    text += input.blockAll ? "; all other traffic of other programs blocked" : "; other UDP of other programs blocked";
    return text;
}

} // namespace

RecordingGuardBackend::RecordingGuardBackend()
    : m_record(std::make_shared<GuardRecord>())
{ }

// N.B. nothing reaches the kernel here, so an adapter that is not there (yet) does not stop the plan: it is
// recorded without the adapter's permits, and the reply says so.
GuardInstallResult RecordingGuardBackend::install(const GuardRequest &request)
{
    GuardPlanInput input;
    input.blockAll = request.blockAll;
    const auto device = utf16ToUtf8(request.device);
    if (!device) {
        return { kErrorInvalidParameter, nullptr, "the adapter name is not valid text" };
    }
    std::string deviceProblem;
    // An empty adapter name is accepted only together with blockAll.
    if (!device->empty()) {
        input.tunInterfaceIndex = ::if_nametoindex(device->c_str());
        if (input.tunInterfaceIndex == 0) {
            const int error = errno;
            deviceProblem = error == ENODEV || error == ENXIO
                ? "is not present"
                : std::string("cannot be looked up (") + std::strerror(error) + ")";
        }
    } else if (!request.blockAll) {
        return { kErrorInvalidParameter, nullptr, "no TUN adapter was named" };
    }
    std::string why;
    // A program that cannot be resolved ends the call before a session is made, so the record
    // stays as it was.
    if (const NativeError error = applicationId(request.corePath, input.coreAppId, why); error != kSuccess) {
        return { error, nullptr, "the core program " + why };
    }
    if (!request.extraProgram.empty()) {
        AppId extra;
        if (const NativeError error = applicationId(request.extraProgram, extra, why); error != kSuccess) {
            return { error, nullptr, "the sharing program " + why };
        }
        input.extraAppId = std::move(extra);
    }
    if (input.tunInterfaceIndex != 0) {
        InterfaceAddresses addresses = interfaceAddresses(input.tunInterfaceIndex);
        input.tunIpv4Addresses = std::move(addresses.ipv4);
        input.tunIpv6Addresses = std::move(addresses.ipv6);
    }
    std::vector<PlannedFilter> plan = planGuardFilters(input);
    // Described before the next line moves the plan into the session.
    std::string detail = describePlan(plan, input, *device, deviceProblem);
    return { kSuccess, std::make_unique<RecordedSession>(m_record, std::move(plan)), std::move(detail) };
}

bool RecordingGuardBackend::isTunReady(const std::u16string &device)
{
    const auto name = utf16ToUtf8(device);
    // A name that is not valid text counts as not ready.
    return name && isInterfaceTunReady(*name);
}

} // namespace vesk::runner::native::linux_impl
