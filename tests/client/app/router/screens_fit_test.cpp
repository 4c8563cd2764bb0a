// Every page of the app and the dialogs its buttons open, in the window the app opens on a 1280x720 screen
// (1216x704), in every language the app offers, reached as a user reaches them, through the sidebar and the pages'
// own buttons: no label or button shows a text wider than its control, and a text cut with an ellipsis shows a
// tool tip.

#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/window/adaptive_desktop_window.h"
#include "engine/in_memory_messenger.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/client/ui/window/text_fit.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace vesk {
namespace {

class ScreensFitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *box : { "nodes_cache", "subscriptions", "process_rules" }) {
            test::runTask(m_app.store().openBox(QString::fromLatin1(box)));
        }
        m_app.container->overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
        // The look the app starts with: the theme's fonts, palette and style sheet.
        AppTheme::apply(*qApp);
    }
    void TearDown() override
    {
        m_view.reset();
        AppI18n::setActiveLanguage(m_language);
    }

    // Clicks the control with automation key `key` in the window and lets what it opens settle.
    bool click(const QString &key)
    {
        auto *widget = m_view->findChild<QWidget *>(key);
        if (!widget || !widget->isVisible()) {
            return false;
        }
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        settle();
        return true;
    }
    void go(const QString &route)
    {
        test::runTask(m_view->router()->go(route));
        m_view->outlet()->finishChange();
        settle();
    }
    void settle()
    {
        test::spinUntil([this] { return !m_view->outlet()->isChanging(); });
        m_view->outlet()->finishChange();
        QTest::qWait(60);
    }
    bool dialogOpen() const
    {
        for (OverlayLayer *layer : m_view->findChildren<OverlayLayer *>()) {
            if (layer->isVisible() && !layer->isDismissed()) {
                return true;
            }
        }
        return false;
    }
    void closeDialogs()
    {
        for (OverlayLayer *layer : m_view->findChildren<OverlayLayer *>()) {
            if (!layer->isDismissed()) {
                layer->dismiss();
            }
        }
        QTest::qWait(30);
    }
    // What is cut in the window now, each entry once per language.
    void check(const QString &where)
    {
        for (const QString &cut : test::cutTexts(m_view.get())) {
            if (!m_reported.contains(cut)) {
                m_reported.insert(cut);
                ADD_FAILURE() << where.toStdString() << ": " << cut.toStdString();
            }
        }
    }

    InMemoryMessenger m_runner;
    test::AppScope m_app;
    std::unique_ptr<QuorvelApp> m_view;
    QSet<QString> m_reported;
    QString m_language = AppI18n::activeLanguage();
};

TEST_F(ScreensFitTest, NoTextIsCutOnAnyPageOrDialogInTheWindowOfA1280x720Screen)
{
    // Nodes with long names, one of them current and connected, as a user has them.
    std::shared_ptr<NodesNotifier> nodes = m_app.container->read(nodesProvider);
    test::runTask(nodes->loaded());
    test::runTask(nodes->importNodes(QStringLiteral("trojan://pw@203.0.113.7:443?sni=jp.example#Tokyo · Premium 01\n"
                                                    "trojan://pw@203.0.113.8:443?sni=de.example#Frankfurt 02\n"
                                                    "trojan://pw@203.0.113.9:443?sni=us.example#Seattle 03"),
        QString()));
    ASSERT_EQ(nodes->nodes().size(), 3u);

    // The pages the sidebar leads to, and the dialogs their buttons open: (route, keys clicked in turn).
    const std::vector<std::pair<QString, QStringList>> dialogs {
        { QStringLiteral("/home"), { QStringLiteral("dashboard-policy-button") } },
        { QStringLiteral("/home"), { QStringLiteral("dashboard-switch-front-proxy") } },
        { QStringLiteral("/policy"), { QStringLiteral("restore-built-in-policies") } },
        { QStringLiteral("/nodes"), { QStringLiteral("nodes-import-subscription") } },
        { QStringLiteral("/node-groups"), { QStringLiteral("node-groups-create") } },
        { QStringLiteral("/process-rules"), { QStringLiteral("process-rules-add") } },
        { QStringLiteral("/settings"), { QStringLiteral("open-connection-logs") } },
    };
    const QStringList routes { QStringLiteral("/home"), QStringLiteral("/nodes"), QStringLiteral("/policy"),
        QStringLiteral("/node-groups"), QStringLiteral("/process-rules"), QStringLiteral("/connections"),
        QStringLiteral("/traffic"), QStringLiteral("/deployment"), QStringLiteral("/promotion"),
        QStringLiteral("/settings") };

    // Every language the app offers: long words (German, Russian), right to left (Arabic), tall scripts.
    QStringList languages;
    for (const AppLanguage &offered : AppI18n::availableLanguages()) {
        languages << offered.code;
    }
    ASSERT_EQ(languages.size(), 16);
    for (const QString &language : languages) {
        SCOPED_TRACE(language.toStdString());
#ifdef Q_OS_WIN
        // The offscreen platform draws with the fonts of its font folder only, the app's own, which have no Arabic,
        // Thai or Devanagari letters (Windows itself falls back to fonts of the system): such texts would be
        // measured as boxes.
        const std::map<QString, QFontDatabase::WritingSystem> scripts { { QStringLiteral("ar"), QFontDatabase::Arabic },
            { QStringLiteral("th"), QFontDatabase::Thai }, { QStringLiteral("hi"), QFontDatabase::Devanagari } };
        if (const auto script = scripts.find(language);
            script != scripts.end() && QFontDatabase::families(script->second).isEmpty()) {
            std::printf("%s: skipped, no font with its letters on this offscreen platform\n", qPrintable(language));
            continue;
        }
#endif
        m_reported.clear();
        // The language as the user chooses it in the settings.
        test::runTask(m_app.storage().setLocale(language));
        m_view = std::make_unique<QuorvelApp>(m_app.container);
        const QSize window = preferredWindowSize(QSizeF(1280, 720)).toSize();
        m_view->resize(window);
        m_view->show();
        settle();
        ASSERT_EQ(m_view->size(), QSize(1216, 704));
        ASSERT_EQ(m_view->language(), language);

        MihomoBridge &bridge = *m_app.container->read(mihomoBridgeProvider);
        m_app.container->read(currentNodeIdProvider)->setValue(nodes->nodes().front().id);
        bridge.state().set(MihomoState().copyWith({ .status = MihomoStatus::connected,
            .connectedSince = QDateTime::currentDateTime().addSecs(-(2 * 3600 + 14 * 60)) }));
        settle();

        // The status card's label reads whole in the languages with room for it.
        auto *status = m_view->findChild<OverflowTooltipText *>(QStringLiteral("sidebar-status-label"));
        ASSERT_NE(status, nullptr);
        if (language == QLatin1String("en") || language == QLatin1String("de")) {
            EXPECT_FALSE(status->isCut())
                << status->text().toStdString() << " in " << status->width() << " of " << status->sizeHint().width();
        }

        for (const QString &route : routes) {
            go(route);
            ASSERT_EQ(m_view->router()->path(), route);
            check(route);
        }
        for (const auto &[route, keys] : dialogs) {
            go(route);
            for (const QString &key : keys) {
                EXPECT_TRUE(click(key)) << route.toStdString() << " " << key.toStdString();
            }
            EXPECT_TRUE(dialogOpen()) << keys.join(QLatin1Char(' ')).toStdString();
            check(route + QStringLiteral(" ") + keys.join(QLatin1Char(' ')));
            closeDialogs();
        }

        // The node form, from the page's add menu.
        go(QStringLiteral("/nodes"));
        ASSERT_TRUE(click(QStringLiteral("add-node-menu")));
        QMenu *menu = nullptr;
        for (QMenu *candidate : m_view->findChildren<QMenu *>()) {
            if (candidate->findChild<QAction *>(QStringLiteral("node-menu-add-trojan"))) {
                menu = candidate;
            }
        }
        if (!menu) {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                if (auto *candidate = qobject_cast<QMenu *>(top);
                    candidate && candidate->findChild<QAction *>(QStringLiteral("node-menu-add-trojan"))) {
                    menu = candidate;
                }
            }
        }
        ASSERT_NE(menu, nullptr);
        menu->findChild<QAction *>(QStringLiteral("node-menu-add-trojan"))->trigger();
        menu->close();
        settle();
        EXPECT_TRUE(dialogOpen()) << "node form";
        check(QStringLiteral("/nodes node form"));
        closeDialogs();

        // The free subscriptions of the import dialog, whose list cannot load here.
        go(QStringLiteral("/nodes"));
        ASSERT_TRUE(click(QStringLiteral("nodes-import-subscription")));
        ASSERT_TRUE(click(QStringLiteral("import-subscription-tab-free")));
        QTest::qWait(300);
        check(QStringLiteral("/nodes import free"));
        closeDialogs();

        // Leaving a policy with unsaved changes asks first.
        go(QStringLiteral("/policy"));
        m_app.container->read(policyDirtyProvider)->setValue(true);
        ASSERT_TRUE(click(QStringLiteral("sidebar-nav-nodes")));
        EXPECT_TRUE(dialogOpen()) << "unsaved policy";
        check(QStringLiteral("/policy unsaved"));
        click(QStringLiteral("policy-keep-editing"));
        m_app.container->read(policyDirtyProvider)->setValue(false);

        bridge.state().set(MihomoState());
        m_view.reset();
    }
}

} // namespace
} // namespace vesk
