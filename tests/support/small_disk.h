#pragma once

// A real full disk for tests: the test binary runs one of its own (disabled) cases again under
// `unshare -m --propagation private`, and that child mounts a small tmpfs of its own over a temporary folder,
// fills it and runs the case. Nothing of the real system is mounted or filled. Needs root (CI runs as root).

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace vesk::test {

inline constexpr char kSmallDiskFolderVariable[] = "VESK_SMALL_DISK_DIR";

struct SmallDiskRun {
    std::optional<QString> skipped; // why the case could not run here
    int exitCode = -1;
    QString output; // the child's standard output and error
};

// Parent side: runs the disabled case `childTest` ("Suite.DISABLED_Name") of this binary in a mount namespace
// of its own, with `folder` (made by the caller) as the place of the small disk.
inline SmallDiskRun runOnSmallDisk(const QString &childTest, const QString &folder,
    const QProcessEnvironment &extra = QProcessEnvironment(), int timeoutMs = 120000)
{
    SmallDiskRun run;
#ifdef _WIN32
    (void)childTest;
    (void)folder;
    (void)extra;
    (void)timeoutMs;
    run.skipped = QStringLiteral("a small full disk is mounted only on Linux (a tmpfs in a private mount namespace)");
    return run;
#else
    if (::geteuid() != 0) {
        run.skipped = QStringLiteral("mounting a small full disk needs root (CI runs the tests as root)");
        return run;
    }
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) {
        run.skipped = QStringLiteral("no unshare command on this system");
        return run;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : extra.keys()) {
        env.insert(key, extra.value(key));
    }
    env.insert(QString::fromLatin1(kSmallDiskFolderVariable), folder);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare,
        { QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
            QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
            QStringLiteral("--gtest_filter=") + childTest });
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished(5000);
        run.output = QString::fromUtf8(child.readAll());
        return run;
    }
    run.output = QString::fromUtf8(child.readAll());
    // A container may refuse the namespace itself: the test program then never ran.
    if (run.output.contains(QStringLiteral("small-disk: no mount"))
        || (!run.output.contains(QStringLiteral("[==========] Running"))
            && run.output.contains(QStringLiteral("unshare")))) {
        run.skipped = QStringLiteral("this system refuses a tmpfs in a private mount namespace");
        return run;
    }
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return run;
#endif
}

#ifndef _WIN32

// Child side: a tmpfs of `kib` KiB mounted on `folder` (an existing folder); false (and the line the parent
// reads as "skip") where this process may not mount.
inline bool mountSmallDiskOn(const QString &folder, int kib)
{
    const QByteArray native = QFile::encodeName(folder);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    if (folder.isEmpty() || ::mount("tmpfs", native.constData(), "tmpfs", 0, options.c_str()) != 0) {
        std::printf("small-disk: no mount (%s)\n", std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    return true;
}

// Child side: `folder` (existing) shows `onDisk` (a folder on the small disk) from now on.
inline bool bindOnto(const QString &onDisk, const QString &folder)
{
    return ::mount(
               QFile::encodeName(onDisk).constData(), QFile::encodeName(folder).constData(), nullptr, MS_BIND, nullptr)
        == 0;
}

// Child side: the folder the parent gave, with a tmpfs of `kib` KiB mounted on it; nullopt (and the line the
// parent reads as "skip") where this process may not mount.
inline std::optional<QString> mountSmallDisk(int kib)
{
    const QString folder = qEnvironmentVariable(kSmallDiskFolderVariable);
    return mountSmallDiskOn(folder, kib) ? std::optional<QString>(folder) : std::nullopt;
}

// Fills the disk that holds `path` (a new file) until it takes no byte more. The file can be cut later to
// give space back.
inline bool fillDisk(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 1 << 20 && !full; ++i) {
        const ssize_t step = ::write(fd, block.data(), block.size());
        full = step < static_cast<ssize_t>(block.size());
    }
    // Byte by byte into the last page, so not even a small write fits.
    while (full && ::write(fd, "f", 1) == 1) { }
    ::close(fd);
    return full;
}

// Keeps a disk full while it lives, as other programs do that write to the same disk: whatever space a
// deleted file gives back is taken again within a moment. Removing the filler afterwards frees the disk.
class KeptFull {
public:
    explicit KeptFull(const QString &filler)
        : m_fd(::open(QFile::encodeName(filler).constData(), O_WRONLY | O_APPEND | O_CLOEXEC))
    {
        if (m_fd >= 0) {
            m_thread = std::thread([this] {
                // Freed space is taken back in large writes first: one byte a write took a freed page of the
                // core's files only 4,096 writes later, and on a busy machine the app's next write came first.
                const std::string block(65536, 'f');
                std::size_t size = block.size();
                while (!m_stop.load()) {
                    if (::write(m_fd, block.data(), size) > 0) {
                        size = block.size();
                    } else if (size > 1) {
                        size = size > 4096 ? 4096 : 1;
                    } else {
                        size = block.size();
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
            });
        }
    }
    ~KeptFull() { release(); }
    KeptFull(const KeptFull &) = delete;
    KeptFull &operator=(const KeptFull &) = delete;
    bool active() const { return m_fd >= 0; }
    void release()
    {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Gives `bytes` of the filler back (space returns to the disk).
inline bool freeDisk(const QString &filler, qint64 bytes)
{
    QFile file(filler);
    const qint64 size = file.size();
    return QFile::resize(filler, size > bytes ? size - bytes : 0);
}

#else

// On Windows the parent side skips every case, so the child side is never reached; these keep the cases
// compiling there.
inline bool mountSmallDiskOn(const QString &, int)
{
    return false;
}
inline bool bindOnto(const QString &, const QString &)
{
    return false;
}
inline std::optional<QString> mountSmallDisk(int)
{
    return std::nullopt;
}
inline bool fillDisk(const QString &)
{
    return false;
}
class KeptFull {
public:
    explicit KeptFull(const QString &) { }
    bool active() const { return false; }
    void release() { }
};
inline bool freeDisk(const QString &, qint64)
{
    return false;
}

#endif // !_WIN32

} // namespace vesk::test
