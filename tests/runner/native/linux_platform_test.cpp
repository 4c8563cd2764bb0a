/*
 * Runs the Linux side of the runner against the real system: lock files, Unix sockets, child
 * processes, kernel route text and network interfaces. Temporary folders and scoped environment
 * variables keep the instance tests apart from a running program, and a small listener thread
 * plays the instance that already runs. Forked children are used where a process must die, be
 * killed or enter its own network namespace. The guard tests read a recorded plan, because no
 * kernel filter is installed on Linux.
 */
#include "runner/native/linux/linux_network.h"
#include "runner/native/linux/linux_process_job.h"
#include "runner/native/linux/linux_service_query.h"
#include "runner/native/linux/linux_single_instance.h"
#include "runner/native/linux/linux_tun_guard.h"
#include "runner/native/linux/unique_fd.h"
#include "runner/native/platform.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace vesk::runner::native::linux_impl {
namespace {

// A private temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        // Has to be a writable array, since mkdtemp replaces the six X characters in place with
        // the name it chose.
        char pattern[] = "/tmp/vesk-native-test-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_path = made ? made : "";
    }
    ~TempFolder()
    {
        // Errors go into a code that nobody reads, because an exception leaving a destructor would
        // end the program.
        std::error_code ignored;
        // A test may have changed the folder's mode, and the owner needs full access again before
        // the content can be listed and removed.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets an environment variable for one scope.
class ScopedEnvironment {
public:
    // The environment belongs to the whole process, so the change is also visible to code outside
    // this scope until the destructor puts the old value back.
    ScopedEnvironment(const char *name, const char *value)
        : m_name(name)
    {
        if (const char *old = std::getenv(name)) {
            // Copies the text, because the pointer from getenv may become invalid with the next
            // setenv.
            m_old = old;
            // Separates a variable that was unset from one that was set to an empty text, so the
            // destructor restores the right one of the two.
            m_had = true;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        if (m_had) {
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// A listener that answers every line it receives with `answer` (or never, when `answer` is empty).
class FakeRunningInstance {
public:
    FakeRunningInstance(const std::filesystem::path &socketPath, std::string answer)
        : m_answer(std::move(answer))
    {
        m_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy leaves out the last byte, so the path is always
        // terminated.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        // Binding creates the socket file and fails if the path already exists, so a second
        // listener on the same path needs the old file removed first.
        EXPECT_EQ(::bind(m_socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_socket.get(), 4), 0);
        // Started in the body and not in the initializer list, because the thread uses members
        // declared after it. The socket already listens, so a client can connect before the thread
        // first runs.
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeRunningInstance()
    {
        // The flag comes first, then the shutdown wakes a thread blocked in accept, and the join
        // must finish before the members the thread uses are destroyed.
        m_stop = true;
        ::shutdown(m_socket.get(), SHUT_RDWR);
        m_thread.join();
    }
    int requests() const { return m_requests; }
    std::string lastLine() const
    {
        // The thread may be writing the string at this moment, so it is copied under the lock.
        std::lock_guard lock(m_mutex);
        return m_lastLine;
    }

private:
    void serve()
    {
        while (!m_stop) {
            UniqueFd client(::accept(m_socket.get(), nullptr, nullptr));
            // After the shutdown accept fails, and that is the usual way out of the loop.
            if (!client.valid()) {
                return;
            }
            std::string line;
            char byte = 0;
            // Reads one byte at a time up to the line end. A client that closes early ends the
            // line as well.
            while (::read(client.get(), &byte, 1) == 1 && byte != '\n') {
                line += byte;
            }
            {
                // The line and the count are stored before the answer is sent, so a test that has
                // its answer can check both without waiting.
                std::lock_guard lock(m_mutex);
                m_lastLine = line;
            }
            ++m_requests;
            if (!m_answer.empty()) {
                const std::string reply = m_answer + "\n";
                (void)!::write(client.get(), reply.data(), reply.size());
            } else {
                ::usleep(500000); // never answers in time
            }
        }
    }

    UniqueFd m_socket;
    std::string m_answer;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_requests { 0 };
    mutable std::mutex m_mutex;
    std::string m_lastLine;
};

TEST(LinuxInstance, TheLockIsExclusiveAndFreedWithItsHolder)
{
    TempFolder folder;
    const auto lock = instanceLockPath(folder.path());
    const auto socket = instanceSocketPath(folder.path());
    LinuxInstancePlatform first(lock, socket);
    // Both objects live in one process and still have to exclude each other, so the lock cannot be
    // of the kind that belongs to a process as a whole.
    LinuxInstancePlatform second(lock, socket);
    ASSERT_EQ(first.createLock(), InstancePlatform::LockState::Created);
    ASSERT_EQ(second.createLock(), InstancePlatform::LockState::Held);
    EXPECT_FALSE(second.tryTakeLock());
    first.release();
    EXPECT_TRUE(second.tryTakeLock());

    struct stat info { };
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The user id is part of the name, so two users sharing a folder do not meet on the same lock.
    EXPECT_NE(lock.filename().string().find(std::to_string(::geteuid())), std::string::npos);
}

TEST(LinuxInstance, ALockLeftByAProcessThatEndedIsTakenOver)
{
    TempFolder folder;
    const auto lock = instanceLockPath(folder.path());
    // The pipe lets the parent wait until the child has reported on the lock. Without it the test
    // could pass although the child never held anything.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LinuxInstancePlatform holder(lock, {});
        const bool taken = holder.createLock() == InstancePlatform::LockState::Created;
        (void)!::write(ready[1], taken ? "1" : "0", 1);
        ::_exit(0); // ends holding the lock, never releasing it
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, '1');
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The child has been waited for, so the kernel has closed its files and dropped the lock. A
    // lock file that is merely left on disk must not count as held.
    LinuxInstancePlatform next(lock, {});
    EXPECT_EQ(next.createLock(), InstancePlatform::LockState::Created);
}

TEST(LinuxInstance, ASecondStartHandsOverThroughTheSocket)
{
    TempFolder folder;
    const auto lock = instanceLockPath(folder.path());
    const auto socket = instanceSocketPath(folder.path());
    LinuxInstancePlatform running(lock, socket);
    ASSERT_EQ(running.createLock(), InstancePlatform::LockState::Created);
    // The platform object above holds only the lock here, and this listener answers on the socket
    // in its place.
    FakeRunningInstance listener(socket, "1");

    LinuxInstancePlatform second(lock, socket);
    // The second start finds the lock held, sends one command and takes the answer "1" as
    // accepted, so it can end.
    EXPECT_EQ(acquireInstance(second, false), InstanceOutcome::HandedOver);
    EXPECT_EQ(listener.requests(), 1);
    EXPECT_EQ(listener.lastLine(), "activate");
}

TEST(LinuxInstance, CommandsNeedAListenerThatAnswersInTime)
{
    TempFolder folder;
    const auto socket = instanceSocketPath(folder.path());
    // No socket file exists yet, so the command fails without any listener.
    EXPECT_FALSE(sendInstanceCommand(socket, kActivateCommand, std::chrono::milliseconds(300)).has_value());
    {
        FakeRunningInstance silent(socket, "");
        const auto start = std::chrono::steady_clock::now();
        // The listener keeps the connection open for 500 ms without a word, longer than the 200 ms
        // allowed here, so only the time limit can end the wait.
        EXPECT_FALSE(sendInstanceCommand(socket, kActivateCommand, std::chrono::milliseconds(200)).has_value());
        // The bound is generous so that a busy machine does not fail the test. It only rules out
        // waiting without end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // The first listener is gone but its socket file is still there, and binding to an existing
    // path would fail.
    std::filesystem::remove(socket);
    FakeRunningInstance dropping(socket, "0");
    // A refusal is still an answer: the text "0" comes back, while an empty optional is kept for
    // no answer at all.
    EXPECT_EQ(sendInstanceCommand(socket, kShutdownForUpdateCommand, std::chrono::milliseconds(2000)), "0");
    EXPECT_EQ(dropping.lastLine(), "shutdownForUpdate");
}

TEST(LinuxInstance, WaitForRestartStartsOnceTheRunningInstanceEnds)
{
    TempFolder folder;
    const auto lock = instanceLockPath(folder.path());
    const auto socket = instanceSocketPath(folder.path());
    // Held by pointer so that the thread below can end this instance at a time of its choosing.
    auto running = std::make_unique<LinuxInstancePlatform>(lock, socket);
    ASSERT_EQ(running->createLock(), InstancePlatform::LockState::Created);
    FakeRunningInstance listener(socket, "1");
    // From here until the join only this thread touches the pointer.
    std::thread ending([&running] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        running.reset();
    });
    LinuxInstancePlatform waiting(lock, socket);
    // With waiting switched on, the call blocks until the lock is free and then owns it, after
    // about 300 ms here.
    EXPECT_EQ(acquireInstance(waiting, true), InstanceOutcome::Owner);
    ending.join();
    // A start that waits for a restart must not bring the old instance to the front, so nothing
    // was sent to it.
    EXPECT_EQ(listener.requests(), 0);
}

TEST(LinuxInstance, TheFolderMustBePrivate)
{
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0700);
    {
        // With mode 0700 only the owner can enter, and the folder is accepted as it is.
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.path().c_str());
        EXPECT_EQ(instanceFolder(), folder.path());
    }
    ::chmod(folder.path().c_str(), 0777);
    {
        // The same folder open to everybody is refused, so the mode decides and not the path.
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.path().c_str());
        EXPECT_FALSE(instanceFolder().has_value());
        // Without a usable folder the lock cannot be made: the start shows its error notice.
        auto platform = makeInstancePlatform();
        EXPECT_EQ(platform->createLock(), InstancePlatform::LockState::Failed);
    }
    {
        // A relative path would depend on the current directory, and two starts could then look in
        // different places.
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", "relative/run");
        EXPECT_FALSE(instanceFolder().has_value());
    }
}

// Returns the child's id to the parent, or a negative value when the fork fails. The child never
// comes back from here, and the caller has to wait for it once a signal has ended it.
pid_t startSleepingChild()
{
    const pid_t child = ::fork();
    if (child == 0) {
        // pause() returns after a signal that was handled, so the loop puts the child back to
        // sleep.
        for (;;) {
            ::pause();
        }
    }
    return child;
}

TEST(LinuxProcessJobTest, ClosingEndsEveryWatchedProcess)
{
    const pid_t first = startSleepingChild();
    const pid_t second = startSleepingChild();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    {
        LinuxProcessJob job;
        EXPECT_EQ(job.watch(static_cast<std::uint32_t>(first)), kSuccess);
        EXPECT_EQ(job.watch(static_cast<std::uint32_t>(first)), kSuccess); // twice is fine
        EXPECT_EQ(job.watch(static_cast<std::uint32_t>(second)), kSuccess);
        // Three calls but two processes: watching the same one again adds no second entry.
        EXPECT_EQ(job.watchedCount(), 2u);
    } // the job goes with the runner
    for (const pid_t child : { first, second }) {
        int status = 0;
        // Waiting collects the child and tells how it ended. SIGKILL shows that the job ended it,
        // since the child would otherwise sleep on.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
}

TEST(LinuxProcessJobTest, AProcessThatIsGoneCannotBeWatched)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for by now, so its id no longer names a process, not even a
    // zombie.
    LinuxProcessJob job;
    EXPECT_EQ(job.watch(static_cast<std::uint32_t>(child)), kErrorInvalidParameter);
    // Zero must be refused because kill() takes it to mean the caller's whole process group.
    EXPECT_EQ(job.watch(0), kErrorInvalidParameter);
    EXPECT_EQ(job.watchedCount(), 0u);
}

TEST(LinuxServiceQuery, RecordFilesDecide)
{
    TempFolder folder;
    // A folder that does not exist is a definite no, not an unknown state.
    EXPECT_EQ(queryServiceRecord(folder.path() / "missing", kSharingServiceName), ServiceState::Absent);
    EXPECT_EQ(queryServiceRecord(folder.path(), kSharingServiceName), ServiceState::Absent);
    // The service counts as installed when a file with its name and the ending .json exists. An
    // empty object as content is enough.
    std::ofstream(folder.path() / "VeskNetworkSharing.json") << "{}";
    EXPECT_EQ(queryServiceRecord(folder.path(), kSharingServiceName), ServiceState::Installed);
    EXPECT_EQ(queryServiceRecord(folder.path(), "Other"), ServiceState::Absent);
    // A folder that cannot be searched.
    std::filesystem::create_symlink(folder.path() / "loop", folder.path() / "loop");
    // A link to itself gives an error other than "not found", so nothing can be said about the
    // service.
    EXPECT_EQ(queryServiceRecord(folder.path() / "loop", kSharingServiceName), ServiceState::Unknown);
}

TEST(LinuxRoutes, ParsesTheKernelListings)
{
    const std::string ipv4 = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                             "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                             "wlan0\t00000000\t0108A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n" // not up
                             "eth9\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n" // reject
                             "garbage line\n";
    const std::vector<LinuxRoute> routes = parseIpv4Routes(ipv4);
    ASSERT_EQ(routes.size(), 2u);
    // The kernel prints IPv4 values as hex with the bytes reversed, so 0101A8C0 is read from its
    // last byte, C0, back to the first.
    EXPECT_EQ(routes[0], (LinuxRoute { "eth0", true, 0, "192.168.1.1", 100 }));
    // The mask 00FFFFFF has 24 bits set, which gives the prefix length. A gateway of zeros means
    // the network is reached directly.
    EXPECT_EQ(routes[1], (LinuxRoute { "eth0", true, 24, "0.0.0.0", 100 }));

    const std::string ipv6 = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                             "fe800000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
                             "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
                             "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
                             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                             "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
    const std::vector<LinuxRoute> routes6 = parseIpv6Routes(ipv6);
    ASSERT_EQ(routes6.size(), 2u);
    // IPv6 bytes are listed in reading order, but the metric is hex: 00000400 is 1024.
    EXPECT_EQ(routes6[0], (LinuxRoute { "eth0", false, 0, "fe80::1", 1024 }));
    // The prefix length is hex too, so 40 is 64, and the metric 00000100 is 256. The third line
    // carries the reject flag 0200 within 00200200 and is left out.
    EXPECT_EQ(routes6[1], (LinuxRoute { "eth0", false, 64, "::", 256 }));
}

TEST(LinuxPhysicalNetwork, ReadsThisMachine)
{
    const std::vector<AdapterInfo> adapters = readAdapters();
    ASSERT_FALSE(adapters.empty()); // there is always the loopback
    const auto loopback = std::find_if(
        adapters.begin(), adapters.end(), [](const AdapterInfo &adapter) { return adapter.friendlyName == "lo"; });
    ASSERT_NE(loopback, adapters.end());
    EXPECT_FALSE(loopback->hardware);
    EXPECT_NE(loopback->interfaceType, kInterfaceTypeEthernet);

    const auto chosen = readLinuxPhysicalNetwork();
    // Containers and virtual machines often have no such adapter, so the rest is skipped there and
    // not failed.
    if (!chosen) {
        GTEST_SKIP() << "this machine has no physical adapter with a default route";
    }
    const auto adapter = std::find_if(adapters.begin(), adapters.end(),
        [&](const AdapterInfo &candidate) { return candidate.friendlyName == chosen->name; });
    ASSERT_NE(adapter, adapters.end());
    EXPECT_TRUE(adapter->hardware);
    EXPECT_TRUE(chosen->ipv4 || chosen->ipv6);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // signature begins with the adapter's name.
    EXPECT_EQ(chosen->signature.rfind(chosen->name + "|", 0), 0u) << chosen->signature;
    // The platform's common entry point must give the same result as the Linux function behind it.
    EXPECT_EQ(readPhysicalNetwork(), chosen);
}

std::string selfPath()
{
    char resolved[PATH_MAX];
    // The buffer has the size realpath requires. On failure the result is an empty string, which
    // the caller has to check.
    return ::realpath("/proc/self/exe", resolved) ? std::string(resolved) : std::string();
}

std::u16string toU16(const std::string &ascii)
{
    // Widens each byte by itself, which is right only for ASCII. A UTF-8 path with other
    // characters would come out wrong.
    return std::u16string(ascii.begin(), ascii.end());
}

TEST(LinuxGuard, RecordsThePlanOfEachInstalledSet)
{
    RecordingGuardBackend backend;
    const auto record = backend.record();
    const std::string core = selfPath();
    ASSERT_FALSE(core.empty());
    {
        // The last value asks for all other traffic to be blocked, and with it an empty adapter
        // name is accepted.
        GuardInstallResult blockAll = backend.install({ toU16(core), u"", u"", true });
        ASSERT_EQ(blockAll.error, kSuccess);
        ASSERT_NE(record->current(), nullptr);
        EXPECT_EQ(record->current()->size(), 15u); // 1 + 7 + 1 on IPv4, 1 + 4 + 1 on IPv6
        EXPECT_EQ(record->current()->front().value, GuardValue(AppId(core.begin(), core.end())));

        GuardInstallResult loopback = backend.install({ toU16(core), u"lo", toU16(core), false });
        ASSERT_EQ(loopback.error, kSuccess);
        // The first session is still held, so both sets exist side by side, as they do when the
        // guard replaces one set with the next.
        EXPECT_EQ(record->live.size(), 2u);
        const std::vector<PlannedFilter> &plan = *record->current();
        // The adapter is recorded by its interface index, which is looked up here because it is
        // not the same number everywhere.
        EXPECT_EQ(plan[2].value, GuardValue(std::uint32_t { ::if_nametoindex("lo") }));
        EXPECT_EQ(plan[3].value, GuardValue(std::uint32_t { 0x7F000001 })); // 127.0.0.1, host order
        // 17 is the protocol number of UDP, so the plan ends with the block for other programs'
        // UDP.
        EXPECT_EQ(plan.back().value, GuardValue(std::uint8_t { 17 }));
    }
    EXPECT_EQ(record->current(), nullptr); // sessions gone: nothing installed
}

// Linux installs no kernel filter, so a missing adapter only leaves its permits out of the recorded plan; a core
// that is not there fails, and the words say why as Linux does.
TEST(LinuxGuard, AMissingAdapterIsRecordedAndFailuresSayWhyInLinuxWords)
{
    RecordingGuardBackend backend;
    const std::string core = selfPath();
    const GuardInstallResult missingCore = backend.install({ u"/no/such/mihomo", u"lo", u"", false });
    EXPECT_EQ(missingCore.error, kErrorFileNotFound);
    EXPECT_EQ(missingCore.detail, "the core program /no/such/mihomo: No such file or directory");
    // Without blocking everything, an empty adapter name is an error, unlike a name that merely
    // matches no adapter at the moment.
    const GuardInstallResult noAdapter = backend.install({ toU16(core), u"", u"", false });
    EXPECT_EQ(noAdapter.error, kErrorInvalidParameter);
    EXPECT_EQ(noAdapter.detail, "no TUN adapter was named");
    EXPECT_EQ(backend.install({ toU16(core), u"", u"/no/such/vesk-share", true }).detail,
        "the sharing program /no/such/vesk-share: No such file or directory");

    const GuardInstallResult absent = backend.install({ toU16(core), u"vesk-no-such0", u"", false });
    ASSERT_EQ(absent.error, kSuccess);
    ASSERT_NE(absent.session, nullptr);
    // That makes 1 + 7 + 1 = 9 filters for IPv4 and 1 + 4 + 1 = 6 for IPv6, the same numbers the
    // text below reports. The session has to stay alive while the record is read.
    EXPECT_EQ(backend.record()->current()->size(), 15u); // core, 7 or 4 ranges and the UDP block per layer
    EXPECT_EQ(backend.record()->current()->back().value, GuardValue(std::uint8_t { 17 }));
    EXPECT_EQ(absent.detail,
        "plan recorded, no kernel filter installed on Linux: 9 filters for IPv4 and 6 for IPv6; exempt: " + core
            + "; adapter \"vesk-no-such0\" is not present, so no adapter permits; other UDP of other programs blocked");

    const GuardInstallResult loopback = backend.install({ toU16(core), u"lo", u"", true });
    ASSERT_EQ(loopback.error, kSuccess);
    // Only parts of the text are compared here, because the index in it depends on the machine.
    EXPECT_NE(loopback.detail.find("; adapter \"lo\" (index " + std::to_string(::if_nametoindex("lo"))), std::string::npos)
        << loopback.detail;
    EXPECT_NE(loopback.detail.find("all other traffic of other programs blocked"), std::string::npos) << loopback.detail;
    EXPECT_EQ(loopback.detail.find("Windows"), std::string::npos);
}

TEST(LinuxGuard, TunReadinessAsksTheKernel)
{
    RecordingGuardBackend backend;
    EXPECT_FALSE(backend.isTunReady(u""));
    EXPECT_FALSE(backend.isTunReady(u"vesk-no-such0"));
    // In a network namespace of its own, a route to the probe address through the loopback makes it "ready";
    // with the interface down it is not.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 when all checks hold, 1 when one fails, 77
    // without a namespace and 78 when a command fails.
    if (child == 0) {
        // Only the child moves to the new namespace, so the machine's own interfaces and routes
        // stay as they are.
        if (::unshare(CLONE_NEWNET) != 0) {
            ::_exit(77);
        }
        if (std::system("ip link set lo up && ip route add 8.8.8.8/32 dev lo") != 0) {
            ::_exit(78);
        }
        const bool up = isInterfaceTunReady("lo");
        // The new namespace has a route to the one probe address and no default route, so another
        // outside address must find no interface.
        const bool unrouted = routeInterfaceFor({ 9, 9, 9, 9 }).has_value();
        if (std::system("ip link set lo down") != 0) {
            ::_exit(78);
        }
        const bool down = isInterfaceTunReady("lo");
        ::_exit(up && !unrouted && !down ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    // Both codes mean that the setup was not possible, which says nothing about the guard, so the
    // test is skipped.
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) {
        GTEST_SKIP() << "cannot make a network namespace here (needs CAP_NET_ADMIN and iproute2)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace vesk::runner::native::linux_impl
