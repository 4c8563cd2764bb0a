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
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "tests/client/ui/components/shown_host_test.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk {
namespace {

using RowsTest = test::ShownHostTest;

// A section with n rows has n - 1 dividers: one row gives 0 and three rows give 2.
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
    // The title is a pair of English and Chinese texts, and an existing section has to follow the
    // window's language without being rebuilt.
    m_window->setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(three->title(), QStringLiteral("三"));
}

TEST_F(RowsTest, ASettingsSwitchShowsTheFailuresMessageWithoutItsKind)
{
    // The action suspends for 10 ms before it throws, so the failure arrives after the click has
    // returned, as it would from real work. The coroutine holds the timer through the shared
    // pointer while it waits.
    auto *control = settingsSwitch(false, [](bool) -> QCoro::Task<> {
        auto wait = std::make_shared<QTimer>();
        wait->setSingleShot(true);
        wait->start(10);
        co_await qCoro(wait.get()).waitForTimeout();
        throw StateError(QStringLiteral("no core"));
    });
    add(control);
    QTest::mouseClick(control->control(), Qt::LeftButton);
    // The snack bar is the sign that the failure was handled; looking at the switch earlier could
    // catch it before it falls back.
    ASSERT_TRUE(test::waitUntil([this] { return !snackBar().isEmpty(); }));
    EXPECT_EQ(snackBar(), QStringLiteral("no core"));
    EXPECT_FALSE(control->value());
}

TEST_F(RowsTest, TheAboutLinksCarryTheLanguageAndAFailedOpenSaysSo)
{
    QList<QUrl> opened;
    bool succeed = true;
    // The launcher is set through a free function and refers to two locals of this test, so it has
    // to be taken out again before they go.
    setUrlLauncher([&](const QUrl &url) {
        opened << url;
        return succeed;
    });
    auto *about = new AboutTab;
    add(about);
    auto *website = about->findChild<SettingRow *>(QStringLiteral("settings-about-website"));
    ASSERT_NE(website, nullptr);
    // Clicks 20 pixels from the left edge at half height, so the press lands on the row itself and
    // not on a particular child found by name.
    QTest::mouseClick(website, Qt::LeftButton, {}, QPoint(20, website->height() / 2));
    // Has to stop the test on failure, because the lines below index the first element.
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
    // Both links opened, so no message may have been shown up to here.
    EXPECT_EQ(snackBar(), QString());

    // The launcher reads this flag by reference, so from here on it still records the address but
    // reports a failure.
    succeed = false;
    auto *email = about->findChild<SettingRow *>(QStringLiteral("settings-about-email"));
    QTest::mouseClick(email, Qt::LeftButton, {}, QPoint(20, email->height() / 2));
    EXPECT_EQ(opened[2].scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(snackBar(), QStringLiteral("无法打开链接"));
    // Puts back an empty launcher, since the lambda refers to locals that end with this test.
    setUrlLauncher({});
}

// The columns of a label that hold its text: the pixels that differ from its first one.
std::pair<int, int> inkColumns(QWidget *label)
{
    const QImage image = label->grab().toImage();
    // The start values are crossed on purpose: a blank label 80 pixels wide returns 80 and -1,
    // which the caller recognises because right is smaller than left.
    int left = image.width();
    int right = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The top left pixel is taken as the background, so this works as long as no text is
            // drawn in that corner.
            if (image.pixel(x, y) != image.pixel(0, 0)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return { left, right };
}

// A row's Latin title and subtitle (the X row, the contact address) start on the page's reading side in every
// language: on the left left to right, on the right right to left, like the translated titles around them.
TEST_F(RowsTest, LatinRowTextsStartOnThePagesReadingSide)
{
    auto *about = new AboutTab;
    add(about);
    for (const char *language : { "en", "ar" }) {
        SCOPED_TRACE(language);
        const bool rtl = QString::fromLatin1(language) == QStringLiteral("ar");
        m_window->setLanguage(QString::fromLatin1(language));
        // As the app's shell turns its window with the language.
        m_window->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        // Gives the new language and direction time to reach the layout before the labels are
        // drawn into images.
        QTest::qWait(20);
        auto *x = about->findChild<SettingRow *>(QStringLiteral("settings-about-x"));
        auto *email = about->findChild<SettingRow *>(QStringLiteral("settings-about-email"));
        ASSERT_TRUE(x && email);
        for (QLabel *label : { x->findChild<QLabel *>(QStringLiteral("setting-row-title")),
                 email->findChild<QLabel *>(QStringLiteral("setting-row-subtitle")) }) {
            ASSERT_NE(label, nullptr);
            // Names the label in a failure message, since the same checks run for two labels in
            // two languages.
            SCOPED_TRACE(label->text().toStdString());
            const auto [left, right] = inkColumns(label);
            ASSERT_GE(right, left) << "the text is drawn";
            if (rtl) {
                // Eight pixels are allowed for the margin: in a label 200 pixels wide the ink has
                // to reach beyond column 192 in Arabic, and has to begin before column 8 in
                // English.
                EXPECT_GT(right, label->width() - 8);
            } else {
                EXPECT_LT(left, 8);
            }
        }
    }
}

// The last argument is the language of the interface. The native name stands alone when that is
// Chinese or the option's own language; otherwise the other name follows after a slash.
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
    // The unit changes at 1048576 bytes. One byte less is 1023.999 KB and is rounded to 1024.0 KB,
    // not shown as 1.0 MB, while 12897485 / 1048576 is just over 12.3.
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
