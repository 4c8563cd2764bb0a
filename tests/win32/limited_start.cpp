// Test helper: starts a program as Windows starts programs for an administrator in admin approval mode, with the
// limited token that is linked to the elevated one, and waits for it; wine's programs run elevated otherwise.
// Usage: vesk-test-limited-start PROGRAM [ARGUMENT...]  Exit code: the program's, or 125 when it did not start.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// One argument as the program's command-line parser reads it back (CommandLineToArgvW's rules).
std::wstring quoted(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stand as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

struct Handle {
    HANDLE value = nullptr;
    ~Handle()
    {
        if (value) {
            ::CloseHandle(value);
        }
    }
};

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: vesk-test-limited-start PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    Handle own;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own.value)) {
        std::fwprintf(stderr, L"vesk-test-limited-start: OpenProcessToken: error %lu\n", ::GetLastError());
        return 125;
    }
    TOKEN_LINKED_TOKEN linked {};
    DWORD size = 0;
    if (!::GetTokenInformation(own.value, TokenLinkedToken, &linked, sizeof linked, &size)) {
        std::fwprintf(stderr, L"vesk-test-limited-start: no linked token: error %lu\n", ::GetLastError());
        return 125;
    }
    Handle limited { linked.LinkedToken };
    TOKEN_ELEVATION elevation {};
    if (!::GetTokenInformation(limited.value, TokenElevation, &elevation, sizeof elevation, &size)
        || elevation.TokenIsElevated) {
        std::fwprintf(stderr, L"vesk-test-limited-start: the linked token is not a limited one\n");
        return 125;
    }
    Handle primary;
    if (!::DuplicateTokenEx(
            limited.value, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary.value)) {
        std::fwprintf(stderr, L"vesk-test-limited-start: DuplicateTokenEx: error %lu\n", ::GetLastError());
        return 125;
    }
    std::wstring command;
    for (int i = 1; i < argc; ++i) {
        command += (i > 1 ? L" " : L"") + quoted(argv[i]);
    }
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!::CreateProcessAsUserW(
            primary.value, nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fwprintf(stderr, L"vesk-test-limited-start: cannot start %ls: error %lu\n", argv[1], ::GetLastError());
        return 125;
    }
    Handle thread { process.hThread };
    Handle child { process.hProcess };
    ::WaitForSingleObject(child.value, INFINITE);
    DWORD code = 125;
    ::GetExitCodeProcess(child.value, &code);
    return static_cast<int>(code);
}
