// Private folders: what is made is the user's alone whatever the umask (on Windows: whatever its access list
// gives others), an existing folder open to others is closed only when asked, and a file in the way is a
// failure.
#include "client/shared/private_folder.h"

#include "tests/support/under_wine.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace vesk {
namespace {

#ifdef _WIN32
// Who besides the user may reach into `path`: the SIDs to which its access list allows more than reading its
// attributes and its security descriptor. SYSTEM and the Administrators, who may reach everything anyway, are
// left out; so are entries that apply only to what is made below it.
QStringList othersWithAccess(const QString &path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(path.utf16()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
            nullptr, nullptr, &dacl, nullptr, &descriptor)
        != ERROR_SUCCESS) {
        return { QStringLiteral("(unreadable)") };
    }
    QStringList others;
    if (!dacl) {
        others << QStringLiteral("(no access list: everyone)");
    }
    HANDLE token = nullptr;
    alignas(TOKEN_USER) unsigned char userBuffer[256] = {};
    DWORD size = 0;
    const bool haveUser = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)
        && ::GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size);
    if (token) {
        ::CloseHandle(token);
    }
    const PSID user = haveUser ? reinterpret_cast<TOKEN_USER *>(userBuffer)->User.Sid : nullptr;
    constexpr ACCESS_MASK kHarmless = READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    for (DWORD index = 0; dacl && index < dacl->AceCount; ++index) {
        void *entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            others << QStringLiteral("(unreadable entry)");
            continue;
        }
        const auto *header = static_cast<ACE_HEADER *>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        const PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if ((user && ::EqualSid(sid, user)) || ::IsWellKnownSid(sid, WinLocalSystemSid)
            || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || (allowed->Mask & ~kHarmless) == 0) {
            continue;
        }
        LPWSTR text = nullptr;
        others << (::ConvertSidToStringSidW(sid, &text) ? QString::fromWCharArray(text) : QStringLiteral("(a SID)"));
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return others;
}

// The SIDs joined, for a readable failure.
std::string othersOf(const QString &path)
{
    return othersWithAccess(path).join(QStringLiteral(", ")).toStdString();
}

TEST(PrivateFolder, MadeFoldersGiveOthersNothingOfTheirContents)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(makePrivateFolder(root.filePath(QStringLiteral("data/Vesk/mihomo"))));
    for (const char *made : { "data", "data/Vesk", "data/Vesk/mihomo" }) {
        EXPECT_EQ(othersOf(root.filePath(QString::fromLatin1(made))), "") << made;
    }
}

TEST(PrivateFolder, AFileWrittenInAPrivateFolderTakesItsAccessList)
{
    if (vesk::test::runningUnderWine()) {
        GTEST_SKIP() << "wine gives a new file an access list made from its POSIX mode, not the folder's inherited "
                        "entries";
    }
    // The app's private files (the core's configuration, the stores) rely on it.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(makePrivateFolder(root.filePath(QStringLiteral("mihomo"))));
    QFile file(root.filePath(QStringLiteral("mihomo/config.yaml")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(othersOf(file.fileName()), "");
}
#else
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
}
#endif

TEST(PrivateFolder, AFileInTheWayOrNoNameIsAFailure)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile file(root.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(makePrivateFolder(file.fileName()));
    EXPECT_FALSE(makePrivateFolder(file.fileName() + QStringLiteral("/below")));
    EXPECT_FALSE(makePrivateFolder(QString()));
    // An existing folder is no failure.
    EXPECT_TRUE(makePrivateFolder(root.path()));
}

} // namespace
} // namespace vesk
