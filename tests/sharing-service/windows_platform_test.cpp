// Windows halves of the sharing service, run under wine by scripts/test. What wine does not implement is skipped
// with the reason printed.
#include "sharing-service/child_process.h"
#include "sharing-service/platform.h"
#include "sharing-service/process_job.h"
#include "sharing-service/windows/windows_error.h"
#include "sharing-service/windows/windows_pipe.h"
#include "sharing-service/windows/windows_security.h"
#include "sharing-service/windows/windows_state.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace vesk::sharing {
namespace {

using namespace windows_impl;

// Exercises the Windows side of the service against real system calls: access lists, a named pipe,
// registry state, a job object and child processes. The pipe tests run server and client in one
// process: a thread runs acceptLoop over a listener and an engine, while the test thread dials the
// same pipe name through exchange. The registry tests work on the service's actual machine-wide
// keys, made before each test and removed after it. Several tests depend on order, such as a
// device configured before another is refused, or a process watched before and after the job
// exists.
Settings settings(const std::string &deviceId)
{
    Settings value;
    value.deviceId = deviceId;
    value.enabled = true;
    value.allowLan = true;
    value.lanNetworks = "192.168.8.0/24";
    value.servers = { "srv" };
    TunnelSpec spec;
    spec.id = "srv";
    spec.host = "vps.example.com";
    spec.port = 443;
    spec.uuid = "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c";
    spec.probeUuid = "9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f";
    spec.publicKey = "Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e";
    spec.sni = "www.example.com";
    spec.healthDomain = deviceId + ".health.vesk.invalid";
    value.tunnels = { spec };
    return value;
}

// The process id keeps two test programs running at once off each other's pipe: process 4321 gets
// a name ending in "test.4321". Within one process the name is shared, so each test must close its
// listener before the next one serves.
std::wstring testPipeName()
{
    return L"\\\\.\\pipe\\VeskNetworkSharing.test." + std::to_wstring(::GetCurrentProcessId());
}

TEST(ServiceSid, MatchesTheWellKnownServiceSidFormula)
{
    // TrustedInstaller is the service SID of the service "TrustedInstaller".
    EXPECT_EQ(*serviceSid(L"TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    // Service names ignore case, so both spellings must give one SID; a hash over the name as
    // typed would give two.
    EXPECT_EQ(*serviceSid(L"trustedinstaller"), *serviceSid(L"TrustedInstaller"));
}

TEST(PipeSddl, GrantsTheServiceSidAndTheOwnerOnly)
{
    const auto sddl = pipeSddl("S-1-5-80-1-2-3-4-5", "S-1-5-21-1-2-3-1001");
    // D:P shuts out inherited entries. The system, the administrators and the service get full
    // access (GA), the owner just read and write (GRGW).
    EXPECT_EQ(sddl, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-80-1-2-3-4-5)(A;;GRGW;;;S-1-5-21-1-2-3-1001)");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A matching string does not show that Windows can parse it, so the system converts it as
    // well.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    ::LocalFree(descriptor);
    // The key's list has no entry for the owner, unlike the pipe's.
    EXPECT_EQ(stateKeySddl("S-1-5-80-1-2-3-4-5"), "D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;S-1-5-80-1-2-3-4-5)");
}

class PipeRoundTrip : public ::testing::Test {
protected:
    // The access list always admits the current user, whatever `owner` is. A call under a foreign
    // owner therefore gets as far as connecting, and its refusal comes from the accept loop, not
    // from opening the pipe.
    void serve(const std::string &owner)
    {
        auto service = serviceSid(L"VeskNetworkSharing");
        ASSERT_TRUE(service.ok());
        auto me = currentOwner();
        ASSERT_TRUE(me.ok()) << me.error().message;
        auto created = createNamedPipeListener(testPipeName(), pipeSddl(*service, *me));
        ASSERT_TRUE(created.ok()) << created.error().message;
        listener = std::move(*created);
        // `owner` is copied because the thread outlives this call; the listener and the engine are
        // reached through the fixture.
        server = std::jthread([this, owner] { acceptLoop(*listener, engine, owner); });
    }
    void TearDown() override
    {
        // The listener is closed before the join, which would otherwise wait on a loop still
        // accepting. It is null when an assertion in serve() returned early.
        if (listener) {
            listener->close();
        }
        if (server.joinable()) {
            server.join();
        }
    }
    Result<Snapshot> call(const std::string &command, const std::optional<Settings> &value)
    {
        return exchange(
            [&]() -> Result<std::unique_ptr<PipeConnection>> {
                DWORD serverPid = 0;
                auto connection = openNamedPipe(testPipeName(), &serverPid);
                if (connection) {
                    // Server and client share this process, so the pipe must report our own id.
                    // EXPECT is used since ASSERT cannot return from a lambda that yields a value.
                    EXPECT_EQ(serverPid, ::GetCurrentProcessId());
                }
                return connection;
            },
            command, value);
    }

    int saves = 0;
    Engine engine { EngineHooks { .save = [this](const Settings &) -> Status {
                                     // Runs on the server thread; the tests read the count after
                                     // call() has returned.
                                     ++saves;
                                     return std::nullopt;
                                 },
        .network = {},
        .start = {} } };
    std::unique_ptr<PipeListener> listener;
    // Declared last and so destroyed first: a jthread joins in its destructor, while the listener
    // and engine it uses still exist.
    std::jthread server;
};

TEST_F(PipeRoundTrip, StatusAndConfigureWithTheAccessListApplied)
{
    auto me = currentOwner();
    ASSERT_TRUE(me.ok());
    serve(*me);
    auto status = call("status", std::nullopt);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_TRUE(status->installed);
    EXPECT_FALSE(status->configured);

    auto configured = call("configure", settings("dev"));
    ASSERT_TRUE(configured.ok()) << configured.error().message;
    EXPECT_TRUE(configured->configured);
    EXPECT_EQ(saves, 1);
    // The first configure bound the engine to "dev", so this order matters.
    EXPECT_EQ(call("configure", settings("other")).error().message, "device identity mismatch");

    // The name is taken: a second server of the same name is refused (where the system honours the first-instance
    // flag; wine does not).
    const auto probeName = testPipeName() + L".first";
    // A separate name finds out whether the flag works here without disturbing the pipe being
    // served.
    const HANDLE one = ::CreateNamedPipeW(probeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    const HANDLE two = ::CreateNamedPipeW(probeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    const bool honoured = two == INVALID_HANDLE_VALUE;
    ::CloseHandle(one);
    if (!honoured) {
        ::CloseHandle(two);
        std::printf("skipped: wine does not refuse a second first instance of a pipe name\n");
    } else {
        auto service = serviceSid(L"VeskNetworkSharing");
        // The fixture's listener still holds this name.
        EXPECT_FALSE(createNamedPipeListener(testPipeName(), pipeSddl(*service, *me)).ok());
    }

    // The pipe carries the protected access list it was made with.
    const auto file = ::CreateFileW(
        testPipeName().c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "cannot open the pipe for its security: " << errorText(::GetLastError());
    }
    // `dacl` will point into the block `descriptor` owns, so just the descriptor is freed, and
    // after the count is read.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(
        file, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
    ::CloseHandle(file);
    if (read != ERROR_SUCCESS || !dacl) {
        GTEST_SKIP() << "wine does not report the pipe's access list: " << errorText(read);
    }
    // The four entries of pipeSddl: system, administrators, service and owner.
    EXPECT_EQ(dacl->AceCount, 4);
    ::LocalFree(descriptor);
}

TEST_F(PipeRoundTrip, ClientsOfAnotherAccountAreRefused)
{
    auto me = currentOwner();
    ASSERT_TRUE(me.ok());
    // The service's owner is another account (the built-in Guest): this process's user is refused before the
    // command is acted on.
    serve("S-1-5-21-1-2-3-501");
    auto refused = call("configure", settings("dev"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "access denied");
    EXPECT_EQ(saves, 0);
}

TEST(PipeDial, MissingPipeFailsAtOnceWithTheSystemText)
{
    const auto start = std::chrono::steady_clock::now();
    auto connection = openNamedPipe(L"\\\\.\\pipe\\VeskNetworkSharing.absent", nullptr);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, errorText(ERROR_FILE_NOT_FOUND));
    // The bound tells an immediate failure from one that first waits for the pipe to appear.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

class RegistryState : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto me = currentOwner();
        ASSERT_TRUE(me.ok());
        owner = *me;
        auto failed = prepareRegistry(owner, *serviceSid(L"VeskNetworkSharing"));
        if (failed) {
            GTEST_SKIP() << "cannot prepare the service's registry keys here: " << failed->message;
        }
    }
    // Also runs after a skip in SetUp, so it may meet keys that were made in part or not at all.
    void TearDown() override { removeRegistry(); }

    // Bypasses saveSettings to store bytes it would not produce. The state key must already exist,
    // since it is opened and not created.
    void writeRaw(const std::vector<unsigned char> &bytes)
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        ::RegSetValueExW(key, L"Settings", 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
        ::RegCloseKey(key);
    }

    std::string owner;
};

TEST_F(RegistryState, SettingsAreWrittenProtectedAndReadBack)
{
    EXPECT_EQ(*ownerSid(), owner);
    auto nothing = loadSettings();
    ASSERT_TRUE(nothing.ok()) << nothing.error().message;
    // A key without a value is a success holding nothing; a missing key is an error, as
    // MissingStateKeyIsAnError checks.
    EXPECT_FALSE(*nothing);

    const auto stored = settings("dev");
    auto saved = saveSettings(stored);
    if (saved && saved->message.find("not implemented") != std::string::npos) {
        GTEST_SKIP() << "wine lacks machine-scope data protection: " << saved->message;
    }
    ASSERT_FALSE(saved) << saved->message;
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    std::vector<unsigned char> raw(262144);
    // Goes in as the buffer's capacity and comes back as the stored length, so the search below
    // covers just the bytes that were read.
    DWORD size = static_cast<DWORD>(raw.size());
    DWORD type = 0;
    ASSERT_EQ(::RegQueryValueExW(key, L"Settings", nullptr, &type, raw.data(), &size), ERROR_SUCCESS);
    ::RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    const std::string rawText(raw.begin(), raw.begin() + size);
    EXPECT_EQ(rawText.find("deviceId"), std::string::npos) << "the stored value is protected, not plain JSON";

    auto loaded = loadSettings();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, stored);
}

TEST_F(RegistryState, StoredValuesOfTheWrongSizeAreRefused)
{
    writeRaw({});
    EXPECT_EQ(loadSettings().error().message, "invalid stored state");
    writeRaw(std::vector<unsigned char>(262145, 1));
    EXPECT_EQ(loadSettings().error().message, "invalid stored state");
    // Sixteen bytes pass the size check that 0 and 262145 fail, so this reaches the unprotecting
    // step; no wording is expected of its error.
    writeRaw(std::vector<unsigned char>(16, 1));
    EXPECT_FALSE(loadSettings().ok()) << "bytes that do not unprotect are an error";
}

TEST_F(RegistryState, MissingStateKeyIsAnError)
{
    // TearDown removes the keys again, so removal must bear their absence.
    removeRegistry();
    EXPECT_FALSE(loadSettings().ok());
    EXPECT_FALSE(ownerSid().ok());
}

std::filesystem::path sleeper()
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / L"helpers" / L"runner_native_sleeper.exe";
}

TEST(ProcessJob, ClosingTheJobEndsItsCores)
{
    ASSERT_TRUE(std::filesystem::exists(sleeper())) << sleeper().string();
    // Must come before initJob: with no job yet, the call fails for that reason whatever the
    // process id.
    EXPECT_EQ(watchProcess(1)->message, "worker job unavailable");
    ASSERT_FALSE(initJob());
    auto child = ChildProcess::start(sleeper().string(), { "run", "-c", "stdin:" }, "{}");
    ASSERT_TRUE(child.ok()) << child.error().message;
    ASSERT_FALSE(watchProcess((*child)->pid()));
    // Shows the child did not end by itself before the job was closed.
    EXPECT_FALSE((*child)->exited());
    closeJob();
    EXPECT_TRUE((*child)->waitFor(std::chrono::seconds(10))) << "the kill-on-close job ended the core";
}

TEST(ChildProcess, CoresGetNoProxyVariables)
{
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    const auto output
        = std::filesystem::path(folder) / (L"vesk-env-" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
    ::SetEnvironmentVariableW(L"HTTP_PROXY", L"http://127.0.0.1:9");
    ::SetEnvironmentVariableW(L"https_proxy", L"http://127.0.0.1:9");
    ::SetEnvironmentVariableW(L"VESK_KEPT", L"yes");
    if (output.wstring().find(L' ') != std::wstring::npos) {
        GTEST_SKIP() << "the temporary folder has a space, which the shell command cannot take unquoted";
    }
    wchar_t system[MAX_PATH];
    ::GetSystemDirectoryW(system, MAX_PATH);
    const auto shell = std::filesystem::path(system) / L"cmd.exe";
    // Written without spaces or quotes, which cmd.exe would read by rules of its own.
    auto child = ChildProcess::start(shell.string(), { "/c", "set>" + output.string() }, "");
    ::SetEnvironmentVariableW(L"HTTP_PROXY", nullptr);
    ::SetEnvironmentVariableW(L"https_proxy", nullptr);
    ::SetEnvironmentVariableW(L"VESK_KEPT", nullptr);
    // The variables are already cleared, on the skip path too; the child received its copy of the
    // environment when it started.
    if (!child.ok()) {
        GTEST_SKIP() << "no command shell to list a child's environment: " << child.error().message;
    }
    ASSERT_TRUE((*child)->waitFor(std::chrono::seconds(30)));
    std::string listed;
    // If the file cannot be opened, `listed` stays empty and the VESK_KEPT check fails.
    if (FILE *file = _wfopen(output.c_str(), L"rb")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            listed.append(buffer, count);
        }
        std::fclose(file);
    }
    std::filesystem::remove(output);
    // Proves the listing was made and ordinary variables pass through; an empty listing would
    // satisfy the two absence checks below.
    ASSERT_NE(listed.find("VESK_KEPT=yes"), std::string::npos) << listed;
    // Variable names ignore case on Windows and the two were set in different cases, so the search
    // is made in lower case.
    std::string lowered = listed;
    for (auto &c : lowered) {
        // tolower is undefined for negative values, which a plain char above 127 can be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(lowered.find("http_proxy"), std::string::npos);
    EXPECT_EQ(lowered.find("https_proxy"), std::string::npos);
}

TEST(InstallPath, OutsideProgramFilesIsRefusedBeforeAnyPrompt)
{
    // A user's folder, a Program Files on another drive and a bare file name: a folder's name
    // alone does not make a path acceptable.
    for (const char *path : { "C:\\users\\someone\\Vesk\\vesk-sharing-service.exe",
             "D:\\Program Files\\Vesk\\vesk-sharing-service.exe", "vesk-sharing-service.exe" }) {
        const auto refused = secureInstallPath(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->message, "ADMIN_INSTALL_REQUIRED") << path;
    }
}

TEST(ChildProcess, StartFailureIsReported)
{
    EXPECT_FALSE(ChildProcess::start("C:\\nonexistent\\vesk-share.exe", { "run" }, "").ok());
}

} // namespace
} // namespace vesk::sharing
