/*
 * Opens feature help from its button and checks the dialog's language, size, scrolling, closing
 * and text direction. A Page puts the button inside a language scope in a window; clicking it
 * makes a dialog that is a descendant of the window but not of the scope, so the language has to
 * be carried over from the page. Expected texts are resolved from the same help content the dialog
 * shows, so the tests hold when the wording changes. Tests that close or scroll the dialog call
 * settle() before they look at the result.
 */
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/feature_help_dialog.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/theme/focus_ring.h"
#include "tests/support/wait_until.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace vesk {
namespace {

// A window whose page sits in a language scope and holds one help button.
struct Page {
    // The window owns the scope and the scope owns the button, so both plain pointers are valid as
    // long as the window lives.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    DesktopLocaleScope *scope;
    FeatureHelpButton *button;

    // The button must be a child of the scope, since that is where it finds its language. No
    // layout is used, so the scope is sized by hand to fill the window.
    Page(const QString &language, FeatureHelpTopic topic, QSize size = { 900, 800 })
    {
        window->resize(size);
        scope = new DesktopLocaleScope(language, window.get());
        scope->setGeometry(QRect(QPoint(0, 0), size));
        button = new FeatureHelpButton(topic, scope);
        button->move(10, 10);
        window->show();
    }

    // Looked up on each call and null when no dialog is there, so a test can tell closed from
    // open.
    FeatureHelpDialog *dialog() const
    {
        return window->findChild<FeatureHelpDialog *>(QStringLiteral("feature-help-dialog"));
    }
};

TEST(FeatureHelpWidgets, ButtonCarriesTheTopicKeyAndThePageLanguage)
{
    Page page(QStringLiteral("de"), FeatureHelpTopic::nodeGroups);
    EXPECT_EQ(page.button->objectName(), QStringLiteral("feature-help-nodeGroups"));
    EXPECT_EQ(page.button->toolTip(), QStringLiteral("Hilfe"));
    // The tooltip must follow at once: no events are run between the change and the check.
    page.scope->setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(page.button->toolTip(), QStringLiteral("使用帮助"));
}

TEST(FeatureHelpWidgets, DialogSpeaksThePageLanguage)
{
    for (const char *code : { "de", "zh", "en" }) {
        const QString language = QString::fromLatin1(code);
        Page page(language, FeatureHelpTopic::policy);
        QTest::mouseClick(page.button, Qt::LeftButton);
        FeatureHelpDialog *dialog = page.dialog();
        ASSERT_NE(dialog, nullptr) << code;
        // The dialog lives in the window's overlay, outside the page's scope, and still speaks its language.
        EXPECT_FALSE(page.scope->isAncestorOf(dialog));
        EXPECT_EQ(DesktopLocaleScope::of(dialog), language);

        const FeatureHelpContent &content = featureHelpContent(FeatureHelpTopic::policy);
        EXPECT_EQ(dialog->titleText(), AppI18n::pick(content.title, language)) << code;
        const auto sections = dialog->sectionTexts();
        // Stops here on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(sections.size(), content.sections.size());
        for (std::size_t i = 0; i < sections.size(); ++i) {
            EXPECT_EQ(sections[i], splitHelpSection(AppI18n::pick(content.sections[i].copy, language))) << code;
        }
        // What the labels show is what was resolved.
        const auto labels = dialog->findChildren<QLabel *>();
        // Needs a topic with at least three sections, which the policy topic has to keep.
        EXPECT_TRUE(
            std::any_of(labels.begin(), labels.end(), [&](QLabel *l) { return l->text() == sections[2].title; }));
        auto *close = dialog->findChild<QAbstractButton *>(QStringLiteral("feature-help-close"));
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(close->toolTip(), AppI18n::pick(QStringLiteral("Close"), language, QStringLiteral("关闭")));
    }
}

TEST(FeatureHelpWidgets, CloseButtonAndBarrierClose)
{
    Page page(QStringLiteral("en"), FeatureHelpTopic::nodes);
    QTest::mouseClick(page.button, Qt::LeftButton);
    ASSERT_NE(page.dialog(), nullptr);
    QTest::mouseClick(
        page.dialog()->findChild<QAbstractButton *>(QStringLiteral("feature-help-close")), Qt::LeftButton);
    test::settle();
    EXPECT_EQ(page.dialog(), nullptr);

    QTest::mouseClick(page.button, Qt::LeftButton);
    ASSERT_NE(page.dialog(), nullptr);
    // A click inside the dialog keeps it; one on the barrier closes it.
    QWidget *barrier = page.dialog()->parentWidget();
    // The click is sent to the barrier itself at a point the dialog covers, so the barrier has to
    // judge by position and not just by having received a click. The dialog's geometry is already
    // in its parent's coordinates, so no mapping is needed.
    QTest::mouseClick(barrier, Qt::LeftButton, {}, page.dialog()->geometry().center());
    test::settle();
    ASSERT_NE(page.dialog(), nullptr);
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(3, 3));
    test::settle();
    EXPECT_EQ(page.dialog(), nullptr);
}

TEST(FeatureHelpWidgets, LongHelpScrollsUnderAFixedHeader)
{
    Page page(QStringLiteral("ru"), FeatureHelpTopic::deployment, { 600, 420 });
    QTest::mouseClick(page.button, Qt::LeftButton);
    FeatureHelpDialog *dialog = page.dialog();
    ASSERT_NE(dialog, nullptr);
    test::settle();
    // A window 420 high leaves 420 - 48 = 372 for the dialog: 24 above, as checked below, and 24
    // under it.
    EXPECT_LE(dialog->height(), 420 - 48);
    EXPECT_LE(dialog->width(), 680);
    EXPECT_EQ(dialog->geometry().top(), 24);

    auto *scroll = dialog->findChild<QScrollArea *>(QStringLiteral("feature-help-scroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    auto *close = dialog->findChild<QAbstractButton *>(QStringLiteral("feature-help-close"));
    // Measured relative to the dialog before and after scrolling to the end. An equal position
    // shows that the button is not part of the scrolled content.
    const QPoint before = close->mapTo(dialog, QPoint(0, 0));
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    test::settle();
    EXPECT_EQ(close->mapTo(dialog, QPoint(0, 0)), before);
    EXPECT_LT(before.y(), scroll->mapTo(dialog, QPoint(0, 0)).y());

    // In a tall window the dialog is as tall as its content, at most 680.
    Page tall(QStringLiteral("en"), FeatureHelpTopic::nodeGroups, { 1200, 1000 });
    QTest::mouseClick(tall.button, Qt::LeftButton);
    ASSERT_NE(tall.dialog(), nullptr);
    // The window has room for more than 680 each way, so the limits decide: the width reaches 680
    // exactly, while the height may be less when the text is short.
    EXPECT_LE(tall.dialog()->height(), 680);
    EXPECT_EQ(tall.dialog()->width(), 680);
}

// The help text's scroll area is no Tab stop (no ring around the text): Tab stays on the close button, and the
// keys that scroll a page scroll the text from there.
TEST(FeatureHelpWidgets, TheKeyboardScrollsTheTextWithoutATabStopOnIt)
{
    AppTheme::apply(*qobject_cast<QApplication *>(QCoreApplication::instance()));
    Page page(QStringLiteral("ru"), FeatureHelpTopic::deployment, { 600, 420 });
    // Without an active window there may be no focus widget, and the Tab presses below are sent to
    // it.
    QApplication::setActiveWindow(page.window.get());
    QTest::mouseClick(page.button, Qt::LeftButton);
    FeatureHelpDialog *dialog = page.dialog();
    ASSERT_NE(dialog, nullptr);
    test::settle();
    auto *scroll = dialog->findChild<QScrollArea *>(QStringLiteral("feature-help-scroll"));
    auto *close = dialog->findChild<QAbstractButton *>(QStringLiteral("feature-help-close"));
    ASSERT_TRUE(scroll && close);
    EXPECT_EQ(scroll->focusPolicy(), Qt::NoFocus);
    close->setFocus(Qt::TabFocusReason);
    // Several presses in a row, so that focus which wraps around is checked too, not just the
    // first step.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Neither the scroll area nor anything inside it may take the focus.
        EXPECT_FALSE(QApplication::focusWidget() == scroll || scroll->isAncestorOf(QApplication::focusWidget()))
            << "Tab " << i;
        EXPECT_NE(FocusRing::target(), scroll);
    }
    // Puts the focus back on the button, wherever the Tab presses left it.
    close->setFocus(Qt::TabFocusReason);
    QScrollBar *bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // The key goes to the button, not to the scroll area, so the text moves only if the dialog
    // passes the key on. Page Down need only move it; End and Home must reach the exact ends.
    QTest::keyClick(close, Qt::Key_PageDown);
    EXPECT_GT(bar->value(), 0);
    QTest::keyClick(close, Qt::Key_End);
    EXPECT_EQ(bar->value(), bar->maximum());
    QTest::keyClick(close, Qt::Key_Home);
    EXPECT_EQ(bar->value(), 0);
}

TEST(FeatureHelpWidgets, ExamplesStayLeftToRight)
{
    Page page(QStringLiteral("ar"), FeatureHelpTopic::nodes);
    // Set on the window before the dialog is opened. The dialog must take the direction over,
    // while the example label keeps its own.
    page.window->setLayoutDirection(Qt::RightToLeft);
    QTest::mouseClick(page.button, Qt::LeftButton);
    ASSERT_NE(page.dialog(), nullptr);
    auto *example = page.dialog()->findChild<QLabel *>(QStringLiteral("feature-help-example"));
    ASSERT_NE(example, nullptr);
    EXPECT_EQ(page.dialog()->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(example->layoutDirection(), Qt::LeftToRight);
    // The label's text is markup that carries the direction as well, so the example is marked left
    // to right both on the widget and in its content.
    EXPECT_TRUE(example->text().contains(QStringLiteral("dir=\"ltr\"")));
    EXPECT_TRUE(example->text().contains(QStringLiteral("vless://")));
}

} // namespace
} // namespace vesk
