#include "client/ui/components/desktop_locale_scope.h"

#include <QEvent>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Counts the language changes it is told about.
class LanguageWatcher : public QWidget {
public:
    using QWidget::QWidget;
    int changes = 0;

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange) {
            ++changes;
        }
        QWidget::changeEvent(event);
    }
};

class LocaleScopeTest : public ::testing::Test {
protected:
    void TearDown() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

TEST_F(LocaleScopeTest, NearestScopeDecides)
{
    AppI18n::setActiveLanguage(QStringLiteral("ja"));
    QWidget loose;
    EXPECT_EQ(DesktopLocaleScope::of(&loose), QStringLiteral("ja"));
    EXPECT_EQ(DesktopLocaleScope::of(nullptr), QStringLiteral("ja"));

    DesktopLocaleScope outer(QStringLiteral("de"));
    auto *page = new QWidget;
    outer.setContent(page);
    auto *label = new QWidget(page);
    EXPECT_EQ(DesktopLocaleScope::of(label), QStringLiteral("de"));
    EXPECT_EQ(vesk::tr(label, QStringLiteral("Retry"), QStringLiteral("重试")), QStringLiteral("Erneut versuchen"));
    EXPECT_EQ(trKey(label, QStringLiteral("nav.dashboard")), QStringLiteral("Start"));

    auto *inner = new DesktopLocaleScope(QStringLiteral("zh"), page);
    auto *innerLabel = new QWidget(inner);
    EXPECT_EQ(DesktopLocaleScope::of(innerLabel), QStringLiteral("zh"));
    EXPECT_EQ(trKey(innerLabel, QStringLiteral("nav.dashboard")), QStringLiteral("首页"));

    // The nearest scope carries no language: the active one applies, not an outer scope's.
    auto *blank = new DesktopLocaleScope(page);
    auto *blankLabel = new QWidget(blank);
    EXPECT_EQ(DesktopLocaleScope::of(blankLabel), QStringLiteral("ja"));
}

TEST_F(LocaleScopeTest, ChangingTheLanguageNotifiesDescendantsOnce)
{
    DesktopLocaleScope scope(QStringLiteral("en"));
    auto *page = new LanguageWatcher;
    scope.setContent(page);
    auto *deep = new LanguageWatcher(new QWidget(page));
    int signals_ = 0;
    QObject::connect(&scope, &DesktopLocaleScope::languageChanged, &scope, [&] { ++signals_; });

    scope.setLanguage(QStringLiteral("ko"));
    EXPECT_EQ(page->changes, 1);
    EXPECT_EQ(deep->changes, 1);
    EXPECT_EQ(signals_, 1);
    EXPECT_EQ(DesktopLocaleScope::of(deep), QStringLiteral("ko"));

    scope.setLanguage(QStringLiteral("ko"));
    EXPECT_EQ(page->changes, 1);
    EXPECT_EQ(deep->changes, 1);
    EXPECT_EQ(signals_, 1);
}

TEST_F(LocaleScopeTest, ReplacingContentDeletesTheOldOne)
{
    DesktopLocaleScope scope;
    QPointer<QWidget> first = new QWidget;
    scope.setContent(first);
    scope.setContent(new QWidget);
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(scope.content(), nullptr);
}

} // namespace
} // namespace vesk
