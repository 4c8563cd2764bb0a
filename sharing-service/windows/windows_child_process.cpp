/*
 * Starts a child process without a console window, feeds it one block of input and lets the caller
 * poll, wait for or kill it. The start connects the child's input to a pipe and sends its output
 * and errors to NUL. The resulting object owns the process handle and a writer thread that fills
 * the pipe, so the start does not wait for the child to read.
 */
#include "sharing-service/child_process.h"
#include "sharing-service/windows/windows_error.h"

#include <cwctype>
#include <thread>

namespace vesk::sharing {

using namespace windows_impl;

namespace {

// One argument quoted by the rules CommandLineToArgvW reads back.
std::wstring quoted(const std::wstring &argument)
{
    // An empty argument must be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, where n of them become 2n+1: a\"b
        // turns into a\\\"b. Before other characters they stay as they are.
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

// The service's environment without variables whose name contains "proxy" in any case, as a block.
std::wstring environmentBlock()
{
    std::wstring block;
    wchar_t *strings = ::GetEnvironmentStringsW();
    if (!strings) {
        // An empty block, because a null pointer would make CreateProcessW pass on the whole
        // environment unfiltered.
        return std::wstring(2, L'\0');
    }
    for (const wchar_t *entry = strings; *entry; entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        // Entries such as "=C:=C:\..." have an empty name before their first "=" after the leading one.
        const auto equals = text.find(L'=', 1);
        std::wstring name = text.substr(0, equals);
        for (auto &c : name) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        // Just the name is tested: HTTPS_PROXY is dropped, while PATH=C:\proxy\bin stays.
        if (name.find(L"proxy") == std::wstring::npos) {
            block += text;
            block += L'\0';
        }
    }
    ::FreeEnvironmentStringsW(strings);
    block += L'\0';
    return block;
}

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, DWORD pid, HANDLE input, std::string data)
        : m_process(process)
        , m_pid(pid)
    {
        // WriteFile can block while the pipe is full, hence the separate thread. It ends on a
        // failed write, for example when the child has exited, and closing the handle gives the
        // child its end of input.
        m_writer = std::thread([input = input, data = std::move(data)] {
            DWORD written = 0;
            std::size_t done = 0;
            while (done < data.size()
                && ::WriteFile(input, data.data() + done, static_cast<DWORD>(data.size() - done), &written, nullptr)) {
                done += written;
            }
            ::CloseHandle(input);
        });
    }
    ~WindowsChild() override
    {
        // The order matters: ending the child closes its end of the pipe, which fails a blocked
        // write and lets the join return.
        kill();
        waitFor(std::chrono::seconds(5));
        m_writer.join();
    }
    // The process handle stays open as long as this object, so the system cannot give the number
    // to another process meanwhile.
    std::uint32_t pid() const override { return m_pid; }
    void kill() override
    {
        if (!exited()) {
            ::TerminateProcess(m_process.get(), 1);
        }
    }
    bool waitFor(std::chrono::milliseconds timeout) override
    {
        return ::WaitForSingleObject(m_process.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    }
    bool exited() override { return ::WaitForSingleObject(m_process.get(), 0) == WAIT_OBJECT_0; }

private:
    Handle m_process;
    DWORD m_pid;
    std::thread m_writer;
};

} // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(
    const std::string &program, const std::vector<std::string> &arguments, std::string input)
{
    SECURITY_ATTRIBUTES inheritable { sizeof inheritable, nullptr, TRUE };
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        return lastError();
    }
    // This copy of the read end closes when the function returns. Were it kept open, writing to a
    // dead child would block instead of failing.
    Handle childInput(readEnd);
    // The child must not inherit the write end: its own copy would keep the pipe open and it would
    // never see the end of its input.
    Handle parentInput(writeEnd);
    ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    FileHandle nul(::CreateFileW(
        L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        return lastError();
    }
    std::wstring commandLine = quoted(widen(program));
    for (const auto &argument : arguments) {
        commandLine += L" " + quoted(widen(argument));
    }
    std::wstring environment = environmentBlock();
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.get();
    startup.hStdOutput = nul.get();
    startup.hStdError = nul.get();
    PROCESS_INFORMATION info {};
    const std::wstring application = widen(program);
    // Naming the program apart from the command line avoids a search and any doubt about spaces in
    // the path. The command line has to be a writable buffer, as CreateProcessW may change it.
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info)) {
        return lastError();
    }
    ::CloseHandle(info.hThread);
    return std::unique_ptr<ChildProcess>(
        new WindowsChild(info.hProcess, info.dwProcessId, parentInput.release(), std::move(input)));
}

} // namespace vesk::sharing
