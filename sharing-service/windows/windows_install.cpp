// Installation, control and elevation of the Windows service.
#include "sharing-service/platform.h"
#include "sharing-service/windows/windows_error.h"
#include "sharing-service/windows/windows_security.h"
#include "sharing-service/windows/windows_state.h"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <thread>

namespace vesk::sharing {

using namespace windows_impl;

namespace {

constexpr const wchar_t *kServiceNameW = L"VeskNetworkSharing";
// A single one of these bits in an allow entry is enough to count as a right to change the item.
constexpr ACCESS_MASK kChangeRights = 0x500D0156;
// Compared as text, so each entry must have exactly the form ConvertSidToStringSidW produces.
const char *const kTrustedPrincipals[]
    = { "S-1-5-18", "S-1-5-32-544", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" };

// Windows paths ignore case, so the path comparisons below pass both sides through this.
std::wstring lower(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

bool trusted(PSID sid)
{
    if (!sid || !::IsValidSid(sid)) {
        return false;
    }
    wchar_t *text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return false;
    }
    // The string was allocated by the system and is freed with this owner.
    LocalMemory memory(text);
    const std::string value = narrow(text);
    return std::any_of(std::begin(kTrustedPrincipals), std::end(kTrustedPrincipals),
        [&](const char *principal) { return value == principal; });
}

// One item of the walk: no link, trusted owner, and change rights only for trusted principals.
Status checkItem(const std::wstring &path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A junction or symbolic link could lead to a place other than the one whose rights are
    // checked. A missing item is refused too.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return fail("ADMIN_INSTALL_REQUIRED");
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
        return win32Error(read);
    }
    // The owner and the access list point into this descriptor, so it must live until the loop is
    // done.
    LocalMemory memory(descriptor);
    // An absent access list grants everyone full access and is refused. An empty one grants nobody
    // anything and passes the loop.
    if (!trusted(owner) || !dacl) {
        return fail("ADMIN_INSTALL_REQUIRED");
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void *entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            return lastError();
        }
        const auto *header = static_cast<ACE_HEADER *>(entry);
        // Such an entry does not apply to this item, just to what is created inside it.
        if (header->AceFlags & INHERIT_ONLY_ACE) {
            continue;
        }
        // A deny entry can only take rights away.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        // Other kinds of entry can have a different layout, which the cast below would misread, so
        // they are refused.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return fail("ADMIN_INSTALL_REQUIRED");
        }
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        // The SID lies inside the entry, beginning at SidStart. Read access for other accounts
        // passes, since it has none of the change bits.
        if ((allowed->Mask & kChangeRights) != 0 && !trusted(const_cast<DWORD *>(&allowed->SidStart))) {
            return fail("ADMIN_INSTALL_REQUIRED");
        }
    }
    return std::nullopt;
}

std::wstring parentOf(const std::wstring &path)
{
    const auto slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return {};
    }
    std::wstring parent = path.substr(0, slash);
    if (parent.size() == 2 && parent[1] == L':') {
        parent += L'\\'; // the root of the volume
    }
    return parent;
}

// The first call returns the size with the terminating null, the second the length without it,
// hence the resize. Relative parts and forward slashes are resolved, so two spellings of one path
// compare equal.
std::wstring cleanPath(const std::wstring &path)
{
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    full.resize(written);
    return full;
}

Result<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE service)
{
    SERVICE_STATUS_PROCESS status {};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(
            service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status, &needed)) {
        return lastError();
    }
    return status;
}

// Returns once the start is accepted, not when the service is up. A start by someone else between
// the query and the call counts as success.
Status startUnlessRunning(SC_HANDLE service)
{
    auto status = queryStatus(service);
    if (!status) {
        return status.error();
    }
    if (status->dwCurrentState == SERVICE_RUNNING) {
        return std::nullopt;
    }
    if (!::StartServiceW(service, 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        return lastError();
    }
    return std::nullopt;
}

} // namespace

Result<bool> serviceInstalled()
{
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return lastError();
    }
    ServiceHandle service(::OpenServiceW(manager.get(), kServiceNameW, SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD error = ::GetLastError();
        // Other errors, such as denied access, are passed on so that the caller does not take them
        // for a missing service.
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            return false;
        }
        return win32Error(error);
    }
    return true;
}

// Checks the program and the core beside it, each from the file up to the Program Files folder
// itself. The folders count as well, because whoever can change one of them can replace what lies
// below.
Status secureInstallPath(const std::string &program)
{
    wchar_t *folder = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &folder))) {
        if (folder) {
            ::CoTaskMemFree(folder);
        }
        return fail("Program Files folder unavailable");
    }
    const std::wstring programFiles = lower(folder);
    ::CoTaskMemFree(folder);
    const std::wstring programPath = widen(program);
    // The added backslash keeps a sibling such as C:\Program Files (x86) from matching the prefix
    // C:\Program Files.
    if (lower(programPath).rfind(programFiles + L"\\", 0) != 0) {
        return fail("ADMIN_INSTALL_REQUIRED");
    }
    const std::wstring core = parentOf(programPath) + L"\\vesk-share.exe";
    for (const auto &file : { programPath, core }) {
        std::wstring item = file;
        for (;;) {
            if (auto failed = checkItem(item)) {
                return failed;
            }
            if (lower(item) == programFiles) {
                break;
            }
            const std::wstring parent = parentOf(item);
            // At the root of the volume the parent equals the item, so the walk stops here instead
            // of looping forever.
            if (parent.empty() || parent == item) {
                return fail("ADMIN_INSTALL_REQUIRED");
            }
            item = parent;
        }
    }
    return std::nullopt;
}

// The owner and the install path are checked before anything is changed. An existing service is
// not configured anew, just started, and only for the owner already stored.
Status installService(const std::string &owner)
{
    if (auto valid = canonicalSid(owner); !valid) {
        return valid.error();
    }
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    if (auto unsafe = secureInstallPath(*program)) {
        return unsafe;
    }
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return lastError();
    }
    auto installed = serviceInstalled();
    if (!installed) {
        return installed.error();
    }
    if (*installed) {
        auto stored = ownerSid();
        auto given = canonicalSid(owner);
        // An owner that cannot be read is treated like a different one.
        if (!stored || !given || *stored != *given) {
            return fail("service belongs to another Windows account");
        }
        ServiceHandle service(::OpenServiceW(manager.get(), kServiceNameW, SERVICE_QUERY_STATUS | SERVICE_START));
        if (!service) {
            return lastError();
        }
        return startUnlessRunning(service.get());
    }
    auto ownSid = serviceSid(kServiceNameW);
    if (!ownSid) {
        return ownSid.error();
    }
    // Comes before the service is created, so a failure here leaves no service behind.
    if (auto failed = prepareRegistry(owner, *ownSid)) {
        return failed;
    }
    // The quotes keep a path with spaces in one piece; controlService later splits this line to
    // recognize its own installation.
    const std::wstring commandLine = L"\"" + widen(*program) + L"\" run-service";
    ServiceHandle service(::CreateServiceW(manager.get(), kServiceNameW, L"Vesk Network Sharing", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, commandLine.c_str(), nullptr, nullptr,
        nullptr, L"NT AUTHORITY\\LocalService", nullptr));
    if (!service) {
        return lastError();
    }
    // Rollback of the service (not the registry keys) unless everything below succeeds.
    struct Rollback {
        // Borrowed from the owner declared above, which is destroyed after this object, so the
        // handle is still open when the rollback runs.
        SC_HANDLE service;
        bool armed = true;
        ~Rollback()
        {
            if (armed) {
                ::DeleteService(service);
            }
        }
    } rollback { service.get() };

    wchar_t description[] = L"Restores authorized Vesk sharing tunnels before sign-in.";
    SERVICE_DESCRIPTIONW describe { description };
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &describe);
    // The service's own SID in its token, so that the pipe and the state key can name it instead of every
    // LocalService service.
    SERVICE_SID_INFO sidInfo { SERVICE_SID_TYPE_UNRESTRICTED };
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo)) {
        return lastError();
    }
    // Restarts after 5 seconds on the first failure and after 15 seconds on the second and later
    // ones. The count starts over after 86400 seconds, one day, without a failure.
    SC_ACTION actions[] = { { SC_ACTION_RESTART, 5000 }, { SC_ACTION_RESTART, 15000 }, { SC_ACTION_RESTART, 15000 } };
    SERVICE_FAILURE_ACTIONSW failure {};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        return lastError();
    }
    if (!::StartServiceW(service.get(), 0, nullptr)) {
        return lastError();
    }
    // Reached once the start was accepted; each earlier return deletes the new service.
    rollback.armed = false;
    return std::nullopt;
}

// Handles start, remove and plain stopping, which is what any other word amounts to. A remove
// first goes through the same stop and wait.
Status controlService(const std::string &requested)
{
    std::string action = requested;
    // The suffix has six characters: remove-owned becomes remove with the flag set. It changes
    // just the answer given when the service belongs to another installation.
    const bool owned = action.size() > 6 && action.compare(action.size() - 6, 6, "-owned") == 0;
    if (owned) {
        action.resize(action.size() - 6);
    }
    auto installed = serviceInstalled();
    if (!installed) {
        return installed.error();
    }
    // Without a service each action, start included, reports success.
    if (!*installed) {
        return std::nullopt;
    }
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return lastError();
    }
    ServiceHandle service(::OpenServiceW(manager.get(), kServiceNameW, SERVICE_ALL_ACCESS));
    if (!service) {
        const DWORD error = ::GetLastError();
        // The service may have been deleted since the check above.
        return error == ERROR_SERVICE_DOES_NOT_EXIST ? std::nullopt : Status(win32Error(error));
    }
    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    // The first call merely asks for the size. The strings of the configuration lie in this same
    // buffer, so it must outlive their use.
    std::vector<unsigned char> buffer(needed ? needed : 1);
    auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config, needed, &needed)) {
        return lastError();
    }
    int count = 0;
    wchar_t **arguments = ::CommandLineToArgvW(config->lpBinaryPathName ? config->lpBinaryPathName : L"", &count);
    const std::wstring configured = arguments && count > 0 ? arguments[0] : L"";
    if (arguments) {
        ::LocalFree(arguments);
    }
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    // A service registered by another copy of the program is left untouched. The owned form
    // reports success here, the plain form an error.
    if (configured.empty() || lower(cleanPath(configured)) != lower(cleanPath(widen(*program)))) {
        return owned ? std::nullopt : fail("service belongs to another Vesk installation");
    }
    if (action == "start") {
        return startUnlessRunning(service.get());
    }
    auto status = queryStatus(service.get());
    if (!status) {
        return status.error();
    }
    if (status->dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS ignored {};
        if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)
            && ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
            return lastError();
        }
        // The stop request returns before the service has ended, so the state is polled every 200
        // milliseconds for up to 30 seconds. It is read before the deadline is tested, so a stop
        // seen in the last round still counts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            status = queryStatus(service.get());
            if (!status) {
                return status.error();
            }
            if (status->dwCurrentState == SERVICE_STOPPED) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail("service did not stop");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (action == "remove") {
        // The registry is cleared only after this succeeds, so a failed removal keeps the stored
        // settings.
        if (!::DeleteService(service.get())) {
            return lastError();
        }
        removeRegistry();
    }
    return std::nullopt;
}

Status elevate(const std::string &command)
{
    // Determined before elevation, because the prompt may be answered with another account's
    // credentials. The elevated process receives this SID as an argument.
    auto owner = currentOwner();
    if (!owner) {
        return owner.error();
    }
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    if (command == "install") {
        // Checked before the prompt, so that an unsuitable location is refused without asking for
        // rights. installService repeats the check in the process that does the work.
        if (auto unsafe = secureInstallPath(*program)) {
            return unsafe;
        }
    }
    if (processElevated()) {
        // Anything but install leads to a removal here.
        return command == "install" ? installService(*owner) : controlService("remove");
    }
    const std::wstring file = widen(*program);
    const std::wstring parameters = widen("admin-" + command + " " + *owner);
    SHELLEXECUTEINFOW info {};
    info.cbSize = sizeof info;
    // The first flag returns a process handle to wait on. The second lets the call finish its work
    // before returning, as a thread without a message loop needs.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&info)) {
        return lastError();
    }
    Handle process(info.hProcess);
    if (!process) {
        return fail("service setup was cancelled or failed");
    }
    // Waits at most three minutes. After a timeout the exit code reads 259, the value for a
    // running process, so the result is a failure although setup may still be going on.
    const DWORD waited = ::WaitForSingleObject(process.get(), 180000);
    if (waited == WAIT_FAILED) {
        return lastError();
    }
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(process.get(), &exitCode)) {
        return lastError();
    }
    if (exitCode != 0) {
        return fail("service setup was cancelled or failed");
    }
    return std::nullopt;
}

} // namespace vesk::sharing
