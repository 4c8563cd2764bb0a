#include "client/features/ip_lookup/headless_browser.h"

#include "client/core/errors/app_exception.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QWinEventNotifier>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

namespace {

// Closes a handle when it goes.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle)
        : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle)
    { }
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle &&other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
    { }
    OwnedHandle &operator=(OwnedHandle &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;

    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset()
    {
        if (m_handle) {
            ::CloseHandle(m_handle);
            m_handle = nullptr;
        }
    }

private:
    HANDLE m_handle = nullptr;
};

// Frees a process-thread attribute list when it goes.
class AttributeList {
public:
    explicit AttributeList(DWORD count)
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        if (size == 0) {
            return;
        }
        m_storage.resize(size);
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
        if (::InitializeProcThreadAttributeList(list, count, 0, &size)) {
            m_list = list;
        }
    }
    ~AttributeList()
    {
        if (m_list) {
            ::DeleteProcThreadAttributeList(m_list);
        }
    }
    AttributeList(const AttributeList &) = delete;
    AttributeList &operator=(const AttributeList &) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

private:
    std::vector<unsigned char> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

// One argument as the C runtime of the started program splits its command line: quoted when it holds blanks
// or quotes, backslashes doubled only where a quote follows them.
QString quoteArgument(const QString &argument)
{
    if (!argument.isEmpty() && !argument.contains(u' ') && !argument.contains(u'\t') && !argument.contains(u'"')) {
        return argument;
    }
    QString quoted = u"\""_s;
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            quoted += QString(backslashes * 2 + 1, u'\\');
        } else {
            quoted += QString(backslashes, u'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted += QString(backslashes * 2, u'\\');
    quoted += u'"';
    return quoted;
}

// The C runtime's block of inherited descriptors, which a started program reads from its start-up
// information: the number of descriptors, one flag byte each, then one handle each, packed without gaps.
// Descriptors 0 to 2 are left to the standard handles; 3 and 4 are the DevTools pipe.
constexpr unsigned char kDescriptorOpen = 0x01;
constexpr unsigned char kDescriptorPipe = 0x08;

std::vector<unsigned char> inheritedDescriptors(HANDLE commands, HANDLE answers)
{
    const int count = 5;
    const HANDLE handles[count]
        = { INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, commands, answers };
    const unsigned char flags[count]
        = { 0, 0, 0, kDescriptorOpen | kDescriptorPipe, kDescriptorOpen | kDescriptorPipe };
    std::vector<unsigned char> block(sizeof(int) + count + count * sizeof(HANDLE));
    unsigned char *at = block.data();
    std::memcpy(at, &count, sizeof(int));
    at += sizeof(int);
    std::memcpy(at, flags, count);
    at += count;
    std::memcpy(at, handles, count * sizeof(HANDLE));
    return block;
}

// One direction of the DevTools pipe: our overlapped end of a named pipe of one instance, under a name
// nobody can guess and closed to other machines, and the browser's end, connected at once and inheritable.
struct PipeEnds {
    OwnedHandle ours;
    OwnedHandle theirs;
};

PipeEnds makePipe(DWORD theirAccess)
{
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    const QString name = u"\\\\.\\pipe\\vesk-devtools-%1-%2%3"_s.arg(QCoreApplication::applicationPid())
                             .arg(a, 16, 16, QChar(u'0'))
                             .arg(b, 16, 16, QChar(u'0'));
    const std::wstring path = wide(name);
    PipeEnds ends;
    ends.ours = OwnedHandle(
        ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0,
            nullptr));
    if (!ends.ours) {
        throw AppException(u"Unable to create the browser's DevTools pipe (error %1)"_s.arg(::GetLastError()));
    }
    SECURITY_ATTRIBUTES inherited { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    ends.theirs = OwnedHandle(
        ::CreateFileW(path.c_str(), theirAccess, 0, &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!ends.theirs) {
        throw AppException(u"Unable to connect the browser's DevTools pipe (error %1)"_s.arg(::GetLastError()));
    }
    return ends;
}

// The browser in a kill-on-close job of its own: ending the job ends every process the browser started, and
// the system ends it too when this process goes, however it goes.
class WindowsBrowserProcess final : public detail::BrowserProcess {
public:
    WindowsBrowserProcess(OwnedHandle process, OwnedHandle job)
        : m_process(std::move(process))
        , m_job(std::move(job))
        , m_ended(new QWinEventNotifier(m_process.get(), this))
    {
        connect(m_ended, &QWinEventNotifier::activated, this, [this] {
            m_ended->setEnabled(false);
            Q_EMIT finished();
        });
    }
    ~WindowsBrowserProcess() override { killTree(); }

    bool isRunning() const override { return ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT; }
    void killTree() override
    {
        if (m_job) {
            ::TerminateJobObject(m_job.get(), 1);
        }
    }

private:
    OwnedHandle m_process;
    OwnedHandle m_job;
    QWinEventNotifier *m_ended;
};

std::optional<QString> existingFile(const QString &path)
{
    const QFileInfo file(path);
    if (!path.isEmpty() && file.isFile()) {
        return QDir::toNativeSeparators(file.absoluteFilePath());
    }
    return std::nullopt;
}

// The default value of a program's App Paths key, the path its installer registered.
std::optional<QString> appPath(HKEY root, const wchar_t *program)
{
    const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
    wchar_t value[MAX_PATH * 2] {};
    DWORD size = sizeof(value);
    // N.B. REG_SZ alone: a REG_EXPAND_SZ value then comes expanded (asking for that type too is refused).
    if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    QString path = QString::fromWCharArray(value).trimmed();
    if (path.size() > 1 && path.startsWith(u'"') && path.endsWith(u'"')) {
        path = path.mid(1, path.size() - 2);
    }
    return existingFile(path);
}

} // namespace

std::optional<QString> SystemBrowserLocator::executable() const
{
    // Where the installers put them: Edge comes with every Windows 10 and 11; Chrome and Chromium for the
    // whole machine or for this user alone.
    const QString programs = qEnvironmentVariable("ProgramFiles");
    const QString programs32 = qEnvironmentVariable("ProgramFiles(x86)");
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    const QString edge = u"/Microsoft/Edge/Application/msedge.exe"_s;
    const QString chrome = u"/Google/Chrome/Application/chrome.exe"_s;
    const QString chromium = u"/Chromium/Application/chrome.exe"_s;
    const QString installed[] = { programs32 + edge, programs + edge, local + edge, programs + chrome,
        programs32 + chrome, local + chrome, local + chromium };
    for (const QString &path : installed) {
        if (!path.startsWith(u'/')) {
            if (auto found = existingFile(path)) {
                return found;
            }
        }
    }
    for (const wchar_t *program : { L"msedge.exe", L"chrome.exe" }) {
        for (HKEY root : { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE }) {
            if (auto found = appPath(root, program)) {
                return found;
            }
        }
    }
    for (const QString &name : { u"msedge"_s, u"chrome"_s, u"chromium"_s }) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) {
            return QDir::toNativeSeparators(found);
        }
    }
    return std::nullopt;
}

namespace {

// Our environment with the temporary folder (TMP and TEMP) in `folder`, as a block for CreateProcessW (entries
// ordered by name as Windows keeps them): the browser's own temporary files then go with the lookup's folder, also
// when a quit kills the browser before it tidies up.
std::wstring environmentWithTemporaryFolder(const QString &folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString native = QDir::toNativeSeparators(folder);
    environment.insert(u"TMP"_s, native);
    environment.insert(u"TEMP"_s, native);
    QStringList entries = environment.toStringList();
    std::sort(entries.begin(), entries.end(),
        [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    std::wstring block;
    for (const QString &entry : entries) {
        block += wide(entry);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

} // namespace

std::unique_ptr<detail::BrowserProcess> detail::BrowserProcess::start(const QString &executable,
    const QStringList &arguments, const QString &home, DevToolsPipe *&pipe, QObject *pipeParent)
{
    // The browser reads its commands from descriptor 3 and writes its answers to descriptor 4.
    PipeEnds commands = makePipe(GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    PipeEnds answers = makePipe(GENERIC_WRITE | FILE_READ_ATTRIBUTES);
    SECURITY_ATTRIBUTES inherited { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) {
        throw AppException(u"Unable to open the null device (error %1)"_s.arg(::GetLastError()));
    }

    std::vector<unsigned char> descriptors = inheritedDescriptors(commands.theirs.get(), answers.theirs.get());
    STARTUPINFOEXW startup {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = nul.get();
    startup.StartupInfo.hStdError = nul.get();
    startup.StartupInfo.cbReserved2 = WORD(descriptors.size());
    startup.StartupInfo.lpReserved2 = descriptors.data();
    // Only these handles go to the browser, not whatever else of ours is inheritable at this moment.
    HANDLE handed[] = { nul.get(), commands.theirs.get(), answers.theirs.get() };
    AttributeList attributes(1);
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    if (attributes.get()
        && ::UpdateProcThreadAttribute(
            attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof(handed), nullptr, nullptr)) {
        startup.lpAttributeList = attributes.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
        startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    }

    QString commandLine = quoteArgument(QDir::toNativeSeparators(executable));
    for (const QString &argument : arguments) {
        commandLine += u' ' + quoteArgument(argument);
    }
    std::wstring line = wide(commandLine);
    const std::wstring program = wide(QDir::toNativeSeparators(executable));
    const std::wstring folder = wide(QDir::toNativeSeparators(home));
    std::wstring environment = environmentWithTemporaryFolder(home);
    flags |= CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION started {};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
            folder.c_str(), &startup.StartupInfo, &started)) {
        throw AppException(u"Unable to start the headless browser (error %1)"_s.arg(::GetLastError()));
    }
    OwnedHandle process(started.hProcess);
    OwnedHandle thread(started.hThread);

    // N.B. the job takes the browser before it runs, so that no helper it starts can escape it.
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))
        || !::AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(process.get(), 1);
        throw AppException(u"Unable to put the headless browser into a job (error %1)"_s.arg(error));
    }
    pipe = new DevToolsPipe(qintptr(answers.ours.release()), qintptr(commands.ours.release()), pipeParent);
    ::ResumeThread(thread.get());
    return std::make_unique<WindowsBrowserProcess>(std::move(process), std::move(job));
}

} // namespace vesk::ip_lookup
