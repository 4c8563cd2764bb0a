// The dashboard's policy slot in a 1280x720 window, with the longest name a built-in policy has in any language
// (Italian) and the languages the page is looked at in: the whole name is shown, on one line or two, at the
// name's own size. And the policy picker's rows, whose cut descriptions their tool tips show.

#include "client/core/language/app_language.h"
#include "client/features/dashboard/ui/current_node_card.h"
#include "client/features/dashboard/ui/dashboard_screen.h"
#include "client/features/policy/store/policy_list_notifier.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/ui/theme/app_theme.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/shell_frame.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QToolTip>

namespace vesk::dashboard {
namespace {

using test::spinUntil;

struct SlotRow {
    const char *language;
    const char *name;
};

class PolicySlotTest : public test::ConnectionFixture, public ::testing::WithParamInterface<SlotRow> {
protected:
    void TearDown() override
    {
        AppI18n::setActiveLanguage(m_language);
        ConnectionFixture::TearDown();
    }
    QString m_language = AppI18n::activeLanguage();
};

TEST_P(PolicySlotTest, TheSmartRoutingNameIsShownWhole)
{
    const QString language = QString::fromLatin1(GetParam().language);
    const QString name = QString::fromUtf8(GetParam().name);
#ifdef Q_OS_WIN
    // The offscreen platform there has only the app's own fonts, none with Arabic letters.
    if (language == QLatin1String("ar") && QFontDatabase::families(QFontDatabase::Arabic).isEmpty()) {
        GTEST_SKIP() << "no font with Arabic letters on this offscreen platform";
    }
#endif
    // The built-in policies are named in the app's language, as a start in that language names them.
    put(QStringLiteral("locale"), Json(language.toStdString()));
    ASSERT_EQ(m_container->read(appLanguageProvider)->language(), language);
    DashboardScreen *page = nullptr;
    const auto window = test::showInShellFrame(language, [&] { return page = new DashboardScreen(*m_container); });
    const auto policies = m_container->read(policyListProvider);
    ASSERT_TRUE(spinUntil([&] { return !policies->policies().empty() && policies->policies().front().name == name; }))
        << "the first built-in is named " << name.toStdString();
    m_container->read(activePolicyIdProvider)->setValue(policies->policies().front().id);

    PolicyButton *slot = page->outletCard()->policyButton();
    ASSERT_TRUE(spinUntil([&] { return slot->name() == name; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(slot->nameIsCut()) << name.toStdString() << " at " << slot->width() << " px";
    EXPECT_TRUE(slot->toolTip().isEmpty());
    const QStringList lines = slot->nameLines();
    ASSERT_LE(lines.size(), 2);
    EXPECT_EQ(lines.join(QLatin1Char(' ')), name) << "no word is split or dropped";
    const QFontMetricsF metrics(AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::DemiBold));
    for (const QString &line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), slot->width() - 8 - 18 + 0.01) << line.toStdString();
    }
}

// A policy's description too long for its row in the policy picker is cut, and the row's tool tip then shows it
// whole (Vietnamese, the longest of the built-ins' descriptions).
TEST_F(PolicySlotTest, APickerRowsCutDescriptionIsInItsToolTip)
{
    put(QStringLiteral("locale"), Json("vi"));
    ASSERT_EQ(m_container->read(appLanguageProvider)->language(), QStringLiteral("vi"));
    DashboardScreen *page = nullptr;
    const auto window
        = test::showInShellFrame(QStringLiteral("vi"), [&] { return page = new DashboardScreen(*m_container); });
    const auto policies = m_container->read(policyListProvider);
    const QString description
        = QStringLiteral("Kết nối trực tiếp cho mạng LAN và Trung Quốc, mọi lưu lượng khác qua proxy.");
    ASSERT_TRUE(spinUntil(
        [&] { return !policies->policies().empty() && policies->policies().front().description == description; }));
    const Policy smart = policies->policies().front();
    page->showPolicyPicker();
    QAbstractButton *row = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        row = window->findChild<QAbstractButton *>(QStringLiteral("policy-choice-%1").arg(*smart.id));
        return row && row->isVisible();
    }));
    const QFontMetricsF metrics(AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Normal));
    // Beside the mark and the selection marker the second line has less than the row less 80 px.
    ASSERT_GT(metrics.horizontalAdvance(description), row->width() - 80) << "the row cuts the description";
    QHelpEvent help(QEvent::ToolTip, row->rect().center(), row->mapToGlobal(row->rect().center()));
    QCoreApplication::sendEvent(row, &help);
    EXPECT_TRUE(QToolTip::text().contains(description)) << QToolTip::text().toStdString();
    EXPECT_FALSE(QToolTip::text().contains(smart.name)) << "the title is whole and not repeated";
    QToolTip::hideText();
}

INSTANTIATE_TEST_SUITE_P(Languages, PolicySlotTest,
    ::testing::Values(SlotRow { "it", "Instradamento intelligente" }, SlotRow { "de", "Intelligentes Routing" },
        SlotRow { "en", "Smart Routing" }, SlotRow { "ar", "توجيه ذكي" }),
    [](const ::testing::TestParamInfo<SlotRow> &info) { return std::string(info.param.language); });

} // namespace
} // namespace vesk::dashboard
