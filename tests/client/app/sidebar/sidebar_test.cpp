#include "client/app/sidebar/sidebar.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/free_transport_key.h"
#include "tests/support/wait_until.h"

#include <QScrollArea>
#include <QScrollBar>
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

    // The card's view model, held by the test: the card must show whatever the view model says.
    void setStatus(MihomoStatus status, std::chrono::milliseconds duration = 0ms, QString source = {},
        QString country = {}, bool group = false)
    {
        if (!m_vm) {
            m_vm = std::make_shared<DashboardVmNotifier>([this] { return m_state; });
            m_app.container->overrideWith(dashboardVmProvider, m_vm);
        }
        m_state = DashboardVm {};
        m_state.status = status;
        m_state.connectedDuration = duration;
        m_state.sourceName = std::move(source);
        m_state.country = std::move(country);
        if (group) {
            m_state.group = NodeGroup {};
        }
        m_vm->recompute();
    }

    template<typename T = QWidget> T *find(const QString &key) { return sidebar().findChild<T *>(key); }

    // A build with the makers' free-subscription key, unless a test says otherwise.
    test::FreeTransportKey m_freeKey;
    test::AppScope m_app;
    DashboardVm m_state;
    std::shared_ptr<DashboardVmNotifier> m_vm;
    std::unique_ptr<DesktopLocaleScope> m_window;
    Sidebar *m_sidebar = nullptr;
};

TEST_F(SidebarTest, StatusCardFollowsTheConnectionStatus)
{
    struct Case {
        MihomoStatus status;
        QString label;
        QRgb color;
    };
    const Case cases[] = {
        { MihomoStatus::disconnected, QStringLiteral("Disconnected"), AppPalette::textMuted },
        { MihomoStatus::connecting, QStringLiteral("Connecting..."), AppPalette::textMuted },
        { MihomoStatus::recovering, QStringLiteral("Connection interrupted, recovering"), AppPalette::textMuted },
        { MihomoStatus::disconnecting, QStringLiteral("Disconnecting..."), AppPalette::textMuted },
        { MihomoStatus::error, QStringLiteral("Error"), AppPalette::error },
    };
    setStatus(MihomoStatus::disconnected);
    SidebarStatusCard *card = sidebar().statusCard();
    for (const Case &c : cases) {
        setStatus(c.status, 0ms, QStringLiteral("Tokyo 1"), QStringLiteral("jp"));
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
    setStatus(MihomoStatus::connected, std::chrono::seconds(3 * 3600 + 25 * 60 + 7), QStringLiteral("Tokyo 1"));
    SidebarStatusCard *card = sidebar().statusCard();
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
    setStatus(MihomoStatus::connected, 0ms, QStringLiteral("Fast group"), QString(), true);
    EXPECT_FALSE(flag->isVisible());

    // An empty source name: no source row, the duration follows the headline.
    setStatus(MihomoStatus::connected, 0ms);
    EXPECT_FALSE(find(QStringLiteral("sidebar-connected-node"))->isVisible());
    EXPECT_EQ(card->lastLine(), QStringLiteral("00:00:00"));
}

// The navigation stays where it is whether a node is chosen or not, and while it connects and disconnects: the
// card keeps one height. A name too long for the card's one line is cut with an ellipsis and told whole in its
// tooltip.
TEST_F(SidebarTest, ChoosingAndConnectingKeepTheNavigationInPlace)
{
    const QString name = QStringLiteral("Tokyo · Premium 01 · a long name");
    setStatus(MihomoStatus::disconnected);
    QWidget *home = find(QStringLiteral("sidebar-nav-home"));
    ASSERT_NE(home, nullptr);
    const auto navTop = [&] {
        QCoreApplication::processEvents();
        sidebar().layout()->activate();
        QCoreApplication::processEvents();
        return home->mapTo(&sidebar(), QPoint(0, 0)).y();
    };
    const int none = navTop();
    setStatus(MihomoStatus::disconnected, 0ms, name, QStringLiteral("JP"));
    EXPECT_EQ(navTop(), none) << "a node chosen";
    setStatus(MihomoStatus::connected, 5s, name, QStringLiteral("JP"));
    EXPECT_EQ(navTop(), none) << "connected";
    auto *shown = find(QStringLiteral("sidebar-connected-node"))->findChild<OverflowTooltipText *>();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), name);
    EXPECT_TRUE(shown->isCut());
    EXPECT_EQ(shown->toolTip(), name);
    EXPECT_LE(shown->height(), QFontMetrics(shown->font()).lineSpacing() + 1) << "one line";
    setStatus(MihomoStatus::connected, 5s, QStringLiteral("Tokyo 1"), QStringLiteral("JP"));
    EXPECT_EQ(navTop(), none) << "connected, a short name";
    EXPECT_FALSE(shown->isCut());
    setStatus(MihomoStatus::disconnected, 0ms, name, QStringLiteral("JP"));
    EXPECT_EQ(navTop(), none) << "disconnected";
}

TEST_F(SidebarTest, TheFreeImportEntryShowsOnlyWhileTheLoadedLibraryIsEmpty)
{
    std::shared_ptr<NodesNotifier> nodes = m_app.container->read(nodesProvider);
    SidebarFreeImportItem *entry = sidebar().freeImportItem();
    ASSERT_TRUE(test::spinUntil([&] { return nodes->state().hasData(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(entry->isVisible()) << "no node and no subscription";

    // Country and location look-ups of the new node never leave this machine.
    for (const char *key : { "country_lookup_service_url", "ip_geolocation_service_url" }) {
        test::runTask(m_app.container->read(appStorageProvider)
                          ->box()
                          .put(QString::fromLatin1(key), Json("http://127.0.0.1:9/")));
    }
    EXPECT_EQ(
        test::runTask(nodes->importNodes(QStringLiteral("trojan://pw@127.0.0.1:9?sni=localhost#One"), QString())), 1);
    EXPECT_TRUE(test::spinUntil([&] { return !entry->isVisible(); })) << "the import filled the library";

    test::runTask(nodes->deleteNode(nodes->nodes().front().id));
    EXPECT_TRUE(test::spinUntil([&] { return entry->isVisible(); }));

    EXPECT_EQ(entry->text(), QStringLiteral("Import free subscription"));
    EXPECT_TRUE(entry->isPulsing());

    // A tap opens the import dialog on its free tab, marked as opened from the sidebar.
    QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
    auto *dialog = m_window->findChild<ImportSubscriptionDialog *>(QStringLiteral("import-subscription-dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->initialFree());
    EXPECT_TRUE(dialog->fromEmptySidebar());
}

TEST_F(SidebarTest, ABuildWithoutTheFreeKeyHasNoFreeImportEntry)
{
    test::FreeTransportKey withoutKey(test::FreeTransportKey::withoutKey());
    std::shared_ptr<NodesNotifier> nodes = m_app.container->read(nodesProvider);
    SidebarFreeImportItem *entry = sidebar().freeImportItem();
    ASSERT_TRUE(test::spinUntil([&] { return nodes->state().hasData(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(nodes->nodes().empty());
    EXPECT_TRUE(m_app.container->read(subscriptionsProvider)->subscriptions().empty());
    EXPECT_FALSE(entry->isVisible()) << "an empty library, but nothing free to import";
}

// The entry keeps its drawing between pulse frames; a language change or a new font draws it anew.
TEST(SidebarFreeImportItemTest, ItsDrawingFollowsTheLanguageAndTheFont)
{
    const auto drawn = [](const QString &language, const QFont *font = nullptr) {
        DesktopLocaleScope scope(language);
        auto *entry = new SidebarFreeImportItem;
        scope.setContent(entry);
        if (font) {
            entry->setFont(*font);
        }
        entry->setFixedSize(134, 40);
        return entry->grab().toImage();
    };
    const QImage english = drawn(QStringLiteral("en"));
    const QImage chinese = drawn(QStringLiteral("zh"));
    ASSERT_NE(english, chinese);

    // Not shown, the entry does not pulse: each grab is at full opacity.
    DesktopLocaleScope scope(QStringLiteral("en"));
    auto *entry = new SidebarFreeImportItem;
    scope.setContent(entry);
    entry->setFixedSize(134, 40);
    EXPECT_EQ(entry->grab().toImage(), english);
    scope.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(entry->text(), QStringLiteral("导入免费订阅地址"));
    EXPECT_EQ(entry->grab().toImage(), chinese) << "the English drawing was kept";

    QFont larger = entry->font();
    larger.setPixelSize(16);
    entry->setFont(larger);
    EXPECT_EQ(entry->grab().toImage(), drawn(QStringLiteral("zh"), &larger)) << "the drawing in the old font was kept";

    // Right to left, the text starts at the right edge, as a painter on the widget itself lays it out.
    DesktopLocaleScope leftToRight(QStringLiteral("en"));
    auto *mirrored = new SidebarFreeImportItem;
    leftToRight.setContent(mirrored);
    mirrored->setFixedSize(134, 40);
    const QImage before = mirrored->grab().toImage();
    mirrored->setLayoutDirection(Qt::RightToLeft);
    const QImage after = mirrored->grab().toImage();
    ASSERT_NE(after, before) << "the left-to-right drawing was kept";
    const auto inkColumns = [](const QImage &image) {
        int first = image.width(), last = -1;
        const QRgb tint = image.pixel(5, image.height() / 2); // the box's own colour, left of any text
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 10; x < image.width() - 10; ++x) {
                if (image.pixel(x, y) != tint) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
            }
        }
        return std::pair { first - 10, image.width() - 10 - 1 - last }; // room left and right of the text
    };
    const auto [leftRoom, rightRoom] = inkColumns(after);
    EXPECT_LT(rightRoom, leftRoom) << "right to left, the lines hug the right edge";
}

// In every language the entry keeps to two lines in the column: long words step the font down, and only a text
// still too long is cut at the end of the second line.
TEST(SidebarFreeImportItemTest, ItKeepsToTwoLinesInEveryLanguage)
{
    for (const char *language : { "en", "de", "ar", "ru", "hi" }) {
        DesktopLocaleScope scope(QString::fromLatin1(language));
        auto *entry = new SidebarFreeImportItem;
        scope.setContent(entry);
        entry->setFixedWidth(Sidebar::kWidth - 16);
        entry->setFixedHeight(entry->heightForWidth(entry->width()));
        const QStringList lines = entry->shownLines();
        ASSERT_FALSE(lines.isEmpty()) << language;
        EXPECT_LE(lines.size(), 2) << language;
        if (lines.size() == 2 && lines.back().endsWith(QChar(0x2026))) {
            continue; // cut at the end: the last resort
        }
        // Whole: the lines hold every letter (a line may end at a hyphen as well as at a blank).
        EXPECT_EQ(lines.join(QString()).remove(QLatin1Char(' ')), entry->text().remove(QLatin1Char(' '))) << language;
    }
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

// Arabic letters join: the monospace face does not write them, and the glyphs of fallback faces came out apart.
// The hint then takes the UI font; the duration's digits keep the monospace face.
TEST_F(SidebarTest, TheCardsLastLineUsesTheUiFontForScriptsTheMonospaceFaceLacks)
{
    setStatus(MihomoStatus::disconnected);
    sidebar();
    SidebarStatusCard *card = sidebar().statusCard();
    EXPECT_EQ(card->lastLineFont().families().front(), AppTheme::monoFamilies().front());
    for (const char *language : { "ar", "th", "hi" }) {
        m_window->setLanguage(QString::fromLatin1(language));
        EXPECT_NE(card->lastLine(), QStringLiteral("Click to connect from Home")) << language;
        EXPECT_EQ(card->lastLineFont().families().front(), AppTheme::fontFamilies().front()) << language;
    }
    setStatus(MihomoStatus::connected, 3723s, QStringLiteral("Tokyo"));
    EXPECT_EQ(card->lastLine(), QStringLiteral("01:02:03"));
    EXPECT_EQ(card->lastLineFont().families().front(), AppTheme::monoFamilies().front());
}

// Keyboard: every item takes the focus and opens its page on Enter or Space; the card goes home the same way.
TEST_F(SidebarTest, ItemsAndTheCardReactToEnterAndSpace)
{
    Sidebar &bar = sidebar();
    QStringList requested;
    QObject::connect(&bar, &Sidebar::navigationRequested, &bar, [&requested](const QString &to) { requested << to; });
    for (SidebarNavItem *item : bar.items()) {
        EXPECT_TRUE(item->focusPolicy() & Qt::TabFocus) << item->route().toStdString();
    }
    QTest::keyClick(find(QStringLiteral("sidebar-nav-policy")), Qt::Key_Return);
    QTest::keyClick(find(QStringLiteral("sidebar-nav-settings")), Qt::Key_Space);
    QTest::keyClick(find(QStringLiteral("sidebar-nav-traffic")), Qt::Key_A);
    QTest::keyClick(find(QStringLiteral("sidebar-home-card")), Qt::Key_Enter);
    EXPECT_EQ(
        requested, (QStringList { QStringLiteral("/policy"), QStringLiteral("/settings"), QStringLiteral("/home") }));
}

// Long words (German) step the label down a size before they are cut; a label cut even then shows whole in a
// tooltip, one that fits has none.
TEST_F(SidebarTest, LongLabelsShrinkBeforeTheyAreCut)
{
    sidebar();
    for (const char *language : { "de", "ar", "ru" }) {
        m_window->setLanguage(QString::fromLatin1(language));
        test::settle();
        for (SidebarNavItem *item : sidebar().items()) {
            // The active item's bolder label must fit as well.
            for (const bool active : { false, true }) {
                sidebar().setLocation(active ? item->route() : QString());
                EXPECT_TRUE(item->labelFits()) << language << " " << item->label().toStdString() << " " << active;
                EXPECT_TRUE(item->toolTip().isEmpty()) << language << " " << item->label().toStdString();
            }
        }
    }
}

// In the window the app opens on a 1280x720 screen the sidebar is 672 pixels high under the title bar. There,
// with an empty library, the free-import entry is whole above the sharing footer in every language, without the
// list being scrolled (it shows no scroll bar): a language with tall lines (Thai) does not push it under.
TEST_F(SidebarTest, TheFreeImportEntryIsWholeInTheOpenedWindowInEveryLanguage)
{
    std::shared_ptr<NodesNotifier> nodes = m_app.container->read(nodesProvider);
    sidebar();
    m_window->resize(Sidebar::kWidth, 704 - 32);
    ASSERT_TRUE(test::spinUntil([&] { return nodes->state().hasData(); }));
    SidebarFreeImportItem *entry = sidebar().freeImportItem();
    auto *scroll = find<QScrollArea>(QStringLiteral("sidebar-scroll"));
    ASSERT_NE(scroll, nullptr);
    for (const AppLanguage &offered : AppI18n::availableLanguages()) {
        SCOPED_TRACE(offered.code.toStdString());
        m_window->setLanguage(offered.code);
        m_window->setLayoutDirection(AppI18n::localeFor(offered.code).textDirection());
        test::settle();
        ASSERT_TRUE(entry->isVisible());
        EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
        const QRect shown(entry->mapTo(scroll->viewport(), QPoint()), entry->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
            << "entry " << shown.top() << "-" << shown.bottom() << " in " << scroll->viewport()->height();
    }
}

} // namespace
} // namespace vesk
