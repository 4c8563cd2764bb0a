// The settings rows and the about card on their own, in a window with a snack-bar host.

#include "client/core/api/makers_site.h"
#include "client/core/errors/app_exception.h"
#include "client/features/settings/ui/setting_rows.h"
#include "client/features/settings/ui/settings_tabs.h"
#include "client/features/settings/ui/update_tab.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_locale_scope.h"

#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>

#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "tests/client/ui/components/shown_host_test.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using RowsTest = test::ShownHostTest;

TEST_F(RowsTest, ASectionPutsADividerBetweenNeighboursOnly)
{
    auto *one = new SettingSection({ QStringLiteral("One"), QStringLiteral("一") });
    one->addRow(new SettingRow({ QStringLiteral("a"), QStringLiteral("a") }));
    auto *three = new SettingSection({ QStringLiteral("Three"), QStringLiteral("三") });
    for (int i = 0; i < 3; ++i) {
        three->addRow(new SettingRow({ QStringLiteral("a"), QStringLiteral("a") }));
    }
    add(one);
    add(three);
    EXPECT_EQ(one->findChildren<QFrame *>(QStringLiteral("setting-divider")).size(), 0);
    EXPECT_EQ(three->findChildren<QFrame *>(QStringLiteral("setting-divider")).size(), 2);
    m_window->setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(three->title(), QStringLiteral("三"));
}

TEST_F(RowsTest, ASettingsSwitchShowsTheFailuresMessageWithoutItsKind)
{
    auto *control = settingsSwitch(false, [](bool) -> QCoro::Task<> {
        auto wait = std::make_shared<QTimer>();
        wait->setSingleShot(true);
        wait->start(10);
        co_await qCoro(wait.get()).waitForTimeout();
        throw StateError(QStringLiteral("no core"));
    });
    add(control);
    QTest::mouseClick(control->control(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return !snackBar().isEmpty(); }));
    EXPECT_EQ(snackBar(), QStringLiteral("no core"));
    EXPECT_FALSE(control->value());
}

TEST_F(RowsTest, TheAboutLinksCarryTheLanguageAndAFailedOpenSaysSo)
{
    QList<QUrl> opened;
    bool succeed = true;
    setUrlLauncher([&](const QUrl &url) {
        opened << url;
        return succeed;
    });
    auto *about = new AboutTab;
    add(about);
    auto *website = about->findChild<SettingRow *>(QStringLiteral("settings-about-website"));
    ASSERT_NE(website, nullptr);
    QTest::mouseClick(website, Qt::LeftButton, {}, QPoint(20, website->height() / 2));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("https"));
    EXPECT_EQ(opened[0].host(), makersWebsiteHost()) << "the site the packaged promotions point at";
    EXPECT_EQ(opened[0].path(), QStringLiteral("/"));
    EXPECT_EQ(QUrlQuery(opened[0]).queryItemValue(QStringLiteral("lang")), QStringLiteral("en"));

    m_window->setLanguage(QStringLiteral("zh"));
    auto *privacy = about->findChild<SettingRow *>(QStringLiteral("settings-about-privacy"));
    QTest::mouseClick(privacy, Qt::LeftButton, {}, QPoint(20, privacy->height() / 2));
    EXPECT_EQ(opened[1].path(), QStringLiteral("/privacy/"));
    EXPECT_EQ(QUrlQuery(opened[1]).queryItemValue(QStringLiteral("lang")), QStringLiteral("zh"));
    EXPECT_EQ(snackBar(), QString());

    succeed = false;
    auto *email = about->findChild<SettingRow *>(QStringLiteral("settings-about-email"));
    QTest::mouseClick(email, Qt::LeftButton, {}, QPoint(20, email->height() / 2));
    EXPECT_EQ(opened[2].scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(snackBar(), QStringLiteral("无法打开链接"));
    setUrlLauncher({});
}

TEST(LanguageOptionLabel, NativeAloneInChineseOrItsOwnLanguageElseBothNames)
{
    EXPECT_EQ(languageOptionLabel(
                  QStringLiteral("ru"), QStringLiteral("Русский"), QStringLiteral("Russian"), QStringLiteral("en")),
        QStringLiteral("Русский / Russian"));
    EXPECT_EQ(languageOptionLabel(
                  QStringLiteral("ru"), QStringLiteral("Русский"), QStringLiteral("Russian"), QStringLiteral("ru")),
        QStringLiteral("Русский"));
    EXPECT_EQ(languageOptionLabel(
                  QStringLiteral("ru"), QStringLiteral("Русский"), QStringLiteral("Russian"), QStringLiteral("zh")),
        QStringLiteral("Русский"));
}

TEST(DataFileSize, KilobytesBelowOneMebibyteThenMegabytes)
{
    const std::pair<qint64, const char *> cases[] {
        { 0, "0.0 KB" },
        { 512, "0.5 KB" },
        { 1048575, "1024.0 KB" },
        { 1048576, "1.0 MB" },
        { 12897485, "12.3 MB" },
    };
    for (const auto &[bytes, text] : cases) {
        EXPECT_EQ(formatDataFileSize(bytes), QString::fromLatin1(text)) << bytes;
    }
}

} // namespace
} // namespace vesk
