// Test helper: gives files and folders the owner and access list of an SDDL text, as a real installation below
// Program Files has them (Windows gives them there by inheritance; a wine prefix gives every file its Unix
// owner). Usage: vesk-test-file-security SDDL PATH...  Exit code 0 when every path took it.
// vesk-test-file-security --show PATH prints what PATH has.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"--show") == 0) {
        PSECURITY_DESCRIPTOR shown = nullptr;
        const DWORD read = ::GetNamedSecurityInfoW(argv[2], SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &shown);
        wchar_t *text = nullptr;
        if (read != ERROR_SUCCESS || !::ConvertSecurityDescriptorToStringSecurityDescriptorW(shown, SDDL_REVISION_1,
                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
            std::fwprintf(stderr, L"%ls: error %lu\n", argv[2], read);
            return 1;
        }
        std::fwprintf(stdout, L"%ls\n", text);
        ::LocalFree(text);
        ::LocalFree(shown);
        return 0;
    }
    if (argc < 3) {
        std::fwprintf(stderr, L"usage: vesk-test-file-security SDDL PATH...\n");
        return 2;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[1], SDDL_REVISION_1, &descriptor, nullptr)) {
        std::fwprintf(stderr, L"bad SDDL: error %lu\n", ::GetLastError());
        return 2;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    int result = 0;
    for (int index = 2; index < argc; ++index) {
        const DWORD failed = ::SetNamedSecurityInfoW(argv[index], SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner,
            nullptr, dacl, nullptr);
        if (failed != ERROR_SUCCESS) {
            std::fwprintf(stderr, L"%ls: error %lu\n", argv[index], failed);
            result = 1;
        }
    }
    ::LocalFree(descriptor);
    return result;
}
