// Private folders: what is made is the user's alone whatever the umask, an existing folder open to others is
// closed only when asked, and a file in the way is a failure.
#include "client/shared/private_folder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vesk {
namespace {

mode_t modeOf(const QString &path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST(PrivateFolder, MadeFoldersAreTheUsersAloneAndOpenOnesAreClosedOnlyWhenAsked)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const mode_t previous = ::umask(022);

    // Missing folders above it are made private too; the existing root keeps its mode.
    const mode_t rootMode = modeOf(root.path());
    ASSERT_TRUE(makePrivateFolder(root.filePath(QStringLiteral("data/Vesk/mihomo"))));
    for (const char *made : { "data", "data/Vesk", "data/Vesk/mihomo" }) {
        EXPECT_EQ(modeOf(root.filePath(QString::fromLatin1(made))), 0700u) << made;
    }
    EXPECT_EQ(modeOf(root.path()), rootMode);

    const struct {
        bool tighten;
        mode_t after;
    } rows[] = { { true, 0700 }, { false, 0755 } };
    for (const auto &row : rows) {
        const QString open = root.filePath(row.tighten ? QStringLiteral("open-a") : QStringLiteral("open-b"));
        ASSERT_TRUE(QDir().mkdir(open));
        ::chmod(QFile::encodeName(open).constData(), 0755);
        EXPECT_TRUE(makePrivateFolder(open, row.tighten));
        EXPECT_EQ(modeOf(open), row.after) << row.tighten;
    }
    ::umask(previous);

    QFile file(root.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(makePrivateFolder(file.fileName()));
    EXPECT_FALSE(makePrivateFolder(file.fileName() + QStringLiteral("/below")));
    EXPECT_FALSE(makePrivateFolder(QString()));
}

} // namespace
} // namespace vesk
