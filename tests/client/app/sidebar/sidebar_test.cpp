#include "client/app/components/desktop_locale_scope.h"
#include "client/app/components/country_flag.h"
#include "client/app/placeholders/import_subscription_dialog.h"
#include "client/app/sidebar/sidebar.h"
#include "client/app/theme/app_palette.h"
#include "tests/client/app/window/app_test_support.h"

#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

class SidebarTest : public ::testing::Test {
protected:
    Sidebar &sidebar(const QString &location = QStringLiteral("/home"))
    {
        if (!m_window) {
            m_window = std::make_unique<DesktopLocaleScope>(QStringLiteral("en"));
            m_window->resize(400, 700);
            m_sidebar = new Sidebar(*m_app.container, location);
            m_window->setContent(m_sidebar);
            m_window->show();
        }
        return *m_sidebar;
    }

    void setStatus(SidebarStatus status) { m_app.container->read(sidebarStatusProvider)->setValue(std::move(status)); }

    template<typename T = QWidget> T *find(const QString &key) { return sidebar().findChild<T *>(key); }

    test::AppScope m_app;
    std::unique_ptr<DesktopLocaleScope> m_window;
    Sidebar *m_sidebar = nullptr;
};

TEST_F(SidebarTest, StatusCardFollowsTheConnectionStatus)
{
    struct Case {
        SidebarConnectionStatus status;
        QString label;
        QRgb color;
    };
    const Case cases[] = {
        { SidebarConnectionStatus::disconnected, QStringLiteral("Disconnected"), AppPalette::textMuted },
        { SidebarConnectionStatus::connecting, QStringLiteral("Connecting..."), AppPalette::textMuted },
        { SidebarConnectionStatus::recovering, QStringLiteral("Connection interrupted, recovering"),
            AppPalette::textMuted },
        { SidebarConnectionStatus::disconnecting, QStringLiteral("Disconnecting..."), AppPalette::textMuted },
        { SidebarConnectionStatus::error, QStringLiteral("Error"), AppPalette::error },
    };
    SidebarStatusCard *card = sidebar().statusCard();
    for (const Case &c : cases) {
        setStatus({ c.status, 0ms, QStringLiteral("Tokyo 1"), QStringLiteral("jp"), false });
        EXPECT_EQ(card->statusText(), c.label);
        // Not connected: the headline repeats the label, the hint is shown and the source row is not.
        EXPECT_EQ(card->headline(), c.label);
        EXPECT_EQ(card->lastLine(), QStringLiteral("Click to connect from Home"));
        EXPECT_EQ(card->dot()->color(), AppPalette::color(c.color));
        EXPECT_FALSE(find(QStringLiteral("sidebar-connected-node"))->isVisible());
    }
}

TEST_F(SidebarTest, ConnectedCardShowsTheSourceAndTheDuration)
{
    SidebarStatusCard *card = sidebar().statusCard();
    setStatus({ SidebarConnectionStatus::connected, std::chrono::seconds(3 * 3600 + 25 * 60 + 7),
        QStringLiteral("Tokyo 1"), QString(), false });
    EXPECT_EQ(card->statusText(), QStringLiteral("Connected · Secure"));
    EXPECT_EQ(card->headline(), QStringLiteral("Online"));
    EXPECT_EQ(card->lastLine(), QStringLiteral("03:25:07"));
    EXPECT_EQ(card->dot()->color(), AppPalette::color(AppPalette::accentLight));
    EXPECT_TRUE(find(QStringLiteral("sidebar-connected-node"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("sidebar-connected-duration"))->isVisible());
    // A node without a country shows the flag view's globe.
    auto *flag = find<CountryFlag>(QStringLiteral("country-flag"));
    ASSERT_NE(flag, nullptr);
    EXPECT_TRUE(flag->isVisible());
    EXPECT_FALSE(flag->showsImage());

    // A node group: its marker instead of a flag.
    setStatus({ SidebarConnectionStatus::connected, 0ms, QStringLiteral("Fast group"), QString(), true });
    EXPECT_FALSE(flag->isVisible());

    // An empty source name: no source row, the duration follows the headline.
    setStatus({ SidebarConnectionStatus::connected, 0ms, QString(), QString(), false });
    EXPECT_FALSE(find(QStringLiteral("sidebar-connected-node"))->isVisible());
    EXPECT_EQ(card->lastLine(), QStringLiteral("00:00:00"));
}

TEST_F(SidebarTest, ElapsedTimeHasUnboundedHours)
{
    EXPECT_EQ(formatElapsed(0ms), QStringLiteral("00:00:00"));
    EXPECT_EQ(formatElapsed(std::chrono::seconds(3661)), QStringLiteral("01:01:01"));
    EXPECT_EQ(formatElapsed(std::chrono::hours(100) + 999ms), QStringLiteral("100:00:00"));
    EXPECT_EQ(formatElapsed(-5000ms), QStringLiteral("00:00:00"));
}

TEST_F(SidebarTest, TheFreeImportEntryShowsOnlyWithNoNodesAndNoSubscriptions)
{
    auto library = m_app.container->read(sidebarLibraryProvider);
    SidebarFreeImportItem *entry = sidebar().freeImportItem();
    struct Case {
        SidebarLibrary library;
        bool shown;
    };
    const Case cases[] = {
        { { std::nullopt, 0 }, false }, // still loading (or failed)
        { { 0, 1 }, false },
        { { 1, 0 }, false },
        { { 0, 0 }, true },
    };
    for (const Case &c : cases) {
        library->setValue(c.library);
        EXPECT_EQ(entry->isVisible(), c.shown);
    }
    EXPECT_EQ(entry->text(), QStringLiteral("Import free subscription"));
    EXPECT_TRUE(entry->isPulsing());

    // A tap opens the import dialog on its free tab, marked as opened from the sidebar.
    QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
    auto *dialog = m_window->findChild<ImportSubscriptionDialog *>(QStringLiteral("import-subscription-dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->initialFree());
    EXPECT_TRUE(dialog->fromEmptySidebar());
}

TEST_F(SidebarTest, ExactlyTheItemOfTheLocationIsActiveAndTapsAskToNavigate)
{
    Sidebar &bar = sidebar(QStringLiteral("/nodes"));
    QStringList requested;
    QObject::connect(&bar, &Sidebar::navigationRequested, &bar, [&requested](const QString &to) { requested << to; });
    for (SidebarNavItem *item : bar.items()) {
        EXPECT_EQ(item->isActive(), item->route() == QStringLiteral("/nodes")) << item->route().toStdString();
    }
    bar.setLocation(QStringLiteral("/logs"));
    for (SidebarNavItem *item : bar.items()) {
        EXPECT_FALSE(item->isActive());
    }
    // Also the active item navigates when tapped.
    bar.setLocation(QStringLiteral("/traffic"));
    auto *traffic = find(QStringLiteral("sidebar-nav-traffic"));
    QTest::mouseClick(traffic, Qt::LeftButton, {}, traffic->rect().center());
    auto *card = find(QStringLiteral("sidebar-home-card"));
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    EXPECT_EQ(requested, (QStringList { QStringLiteral("/traffic"), QStringLiteral("/home") }));
    EXPECT_EQ(bar.items().size(), 10);
    EXPECT_EQ(bar.width(), Sidebar::kWidth);
}

TEST_F(SidebarTest, LabelsFollowTheLanguageOfTheScope)
{
    sidebar();
    auto *home = find<SidebarNavItem>(QStringLiteral("sidebar-nav-home"));
    auto *deployment = find<SidebarNavItem>(QStringLiteral("sidebar-nav-deployment"));
    EXPECT_EQ(home->label(), QStringLiteral("Home"));
    EXPECT_EQ(deployment->label(), QStringLiteral("Deployment"));
    m_window->setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(home->label(), QStringLiteral("首页"));
    EXPECT_EQ(deployment->label(), QStringLiteral("部署"));
    EXPECT_EQ(sidebar().statusCard()->lastLine(), QStringLiteral("点击卡片前往首页连接"));
}

} // namespace
} // namespace vesk
