// Folders that a run left in the temporary folder because it ended before its clean-up: the next start
// removes them, and nothing else.

#include "client/core/state/provider_container.h"
#include "client/features/ip_lookup/ip_lookup_providers.h"
#include "client/features/nodes/testing/probe_folders.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// A folder's name goes on with the id of the process that made it and a suffix, as in
// vesk-ip-probe-4321-aaaaaa. The id tells the folder of an ended run from that of a live one.
const QStringList kPrefixes { u"vesk-ip-probe-"_s, u"vesk-ip-browser-"_s, u"vesk-node-probe-"_s };

// The id of a process that ran and has ended.
qint64 endedProcessId()
{
    QProcess process;
    // Starts this test program itself: with this flag GoogleTest prints the test names and exits
    // without running a test.
    process.start(QCoreApplication::applicationFilePath(), { u"--gtest_list_tests"_s });
    EXPECT_TRUE(process.waitForStarted(60000));
    // Read before the wait below, since QProcess reports 0 once the process has ended.
    const qint64 id = process.processId();
    EXPECT_TRUE(process.waitForFinished(60000));
    return id;
}

// Returns void because the ASSERT macros leave the function with a plain return. After a failure
// here the caller still goes on.
void makeFolder(const QString &path, const QString &file = u"config.json"_s)
{
    ASSERT_TRUE(QDir().mkpath(path));
    QFile content(QDir(path).filePath(file));
    ASSERT_TRUE(content.open(QIODevice::WriteOnly));
    content.write("{\"secret\": \"x\"}");
}

// Points the system's temporary folder at `path` while it lives.
class TemporaryFolderOverride {
public:
    explicit TemporaryFolderOverride(const QString &path)
    {
        for (const char *name : kVariables) {
            // An unset variable is kept apart from an empty one, so that the destructor can unset
            // it again.
            m_saved.push_back(
                qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
            qputenv(name, QDir::toNativeSeparators(path).toLocal8Bit());
        }
    }
    ~TemporaryFolderOverride()
    {
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (m_saved[i]) {
                qputenv(kVariables[i], *m_saved[i]);
            } else {
                qunsetenv(kVariables[i]);
            }
        }
    }

private:
#ifdef _WIN32
    // Windows looks at TMP before TEMP when asked for its temporary folder, so both have to point
    // to the same place.
    static constexpr const char *kVariables[] = { "TEMP", "TMP" };
#else
    static constexpr const char *kVariables[] = { "TMPDIR" };
#endif
    std::vector<std::optional<QByteArray>> m_saved;
};

TEST(LeftoverProbeFoldersTest, OnlyOurFoldersOfEndedRunsGoAndNoLinkIsFollowed)
{
    QTemporaryDir tmp;
    QTemporaryDir outside;
    const QDir folder(tmp.path());
    const QString dead = QString::number(endedProcessId());
    const QString self = QString::number(QCoreApplication::applicationPid());
    QProcess live;
#ifdef _WIN32
    // A live process other than this one, whose folder has to stay. It must outlast the sweep, and
    // it is killed at the end of the test.
    live.start(QString::fromUtf8(STANDIN_BROWSER_PATH), { u"--type=helper"_s });
#else
    live.start(u"sleep"_s, { u"600"_s });
#endif
    ASSERT_TRUE(live.waitForStarted(60000));
    const QString running = QString::number(live.processId());

    makeFolder(folder.filePath(u"vesk-ip-probe-%1-aaaaaa"_s.arg(dead)));
    // Nested, with a file at the bottom, so the removal has to go through the whole tree.
    makeFolder(folder.filePath(u"vesk-ip-browser-%1-bbbbbb/Default/Cache"_s.arg(dead)), u"data"_s);
    makeFolder(folder.filePath(u"vesk-node-probe-%1-cccccc"_s.arg(dead)));
    // Four reasons to stay: this process's own id, the id of another running process, no id at
    // all, and a prefix that isn't in the list although its process has ended.
    const QStringList kept { u"vesk-ip-probe-%1-dddddd"_s.arg(self), u"vesk-ip-probe-%1-eeeeee"_s.arg(running),
        u"vesk-ip-probe-ffffff"_s, u"other-%1-gggggg"_s.arg(dead) };
    for (const QString &name : kept) {
        makeFolder(folder.filePath(name));
    }
    makeFolder(outside.filePath(u"target"_s), u"keep.txt"_s);
#ifndef _WIN32
    // A link in our name and a link inside a leftover: neither leads the removal elsewhere.
    ASSERT_TRUE(QFile::link(outside.filePath(u"target"_s), folder.filePath(u"vesk-ip-probe-%1-link"_s.arg(dead))));
    ASSERT_TRUE(
        QFile::link(outside.filePath(u"target"_s), folder.filePath(u"vesk-ip-probe-%1-aaaaaa/inside"_s.arg(dead))));
#endif

    // Three are the aaaaaa, bbbbbb and cccccc folders. The link bears an ended run's id too, but
    // is neither counted nor removed.
    EXPECT_EQ(removeLeftoverProbeFolders(tmp.path(), kPrefixes), 3);

    QStringList expected = kept;
#ifndef _WIN32
    expected << u"vesk-ip-probe-%1-link"_s.arg(dead);
#endif
    // entryList sorts by name, so the expected names need the same order for the comparison.
    expected.sort();
    EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name), expected);
    EXPECT_TRUE(QFile::exists(outside.filePath(u"target/keep.txt"_s)));
    live.kill();
    live.waitForFinished(10000);
}

TEST(LeftoverProbeFoldersTest, TheAppsLookupServiceSweepsWhenItIsMade)
{
    QTemporaryDir tmp;
    // Set before the container makes the service, so that the sweep looks here. Declared after
    // `tmp`, it also puts the variables back before that folder is deleted.
    const TemporaryFolderOverride temporary(tmp.path());
    const QString left = QDir(tmp.path()).filePath(u"vesk-ip-probe-%1-zzzzzz"_s.arg(endedProcessId()));
    makeFolder(left);
    {
        ProviderContainer container;
        // Nothing here asks for a sweep: reading the provider makes the service, and that alone
        // has to start it.
        const std::shared_ptr<NodeIPBrowserService> service = container.read(nodeIPBrowserProvider);
        // The shutdown waits for the sweep too.
        test::runTask(service->lookups().shutDown());
        EXPECT_FALSE(QFileInfo::exists(left));
        container.dispose();
    }
}

} // namespace
} // namespace vesk
