// Leaving the policy page through the app's own router and sidebar while the draft holds unsaved edits: the
// page's exit hook asks with the real editor actions, "keep editing" stays, "discard" leaves and drops the edit.

#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/policy/ui/policy_screen.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/wait_until.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

// Waits with the test loop, which also runs the deletions that closing dialogs post.
using test::waitUntil;

class PolicyRouteExitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_view = std::make_unique<QuorvelApp>(m_app.container);
        m_view->resize(1280, 720);
        m_view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
    }
    void TearDown() override { m_view.reset(); }

    template<typename T = QWidget> T *find(const QString &key) const { return m_view->findChild<T *>(key); }
    void click(const QString &key)
    {
        QWidget *widget = find(key);
        ASSERT_NE(widget, nullptr) << key.toStdString();
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }
    // Waits for the page change to end; false when `path` is not shown by then.
    bool settlesOn(const QString &path)
    {
        const bool reached = waitUntil([&] { return m_view->router()->path() == path && !m_view->outlet()->isChanging(); });
        m_view->outlet()->finishChange();
        return reached;
    }
    bool shown(const QString &key) const
    {
        const QWidget *widget = find(key);
        return widget && widget->isVisible();
    }
    std::optional<PolicyDraft> draft() const { return m_app.container->read(policyDraftProvider)->draft(); }

    test::AppScope m_app;
    std::unique_ptr<QuorvelApp> m_view;
};

TEST_F(PolicyRouteExitTest, LeavingWithUnsavedEditsAsksAndKeepsOrDiscardsThem)
{
    // Clean: the page is left without a question.
    click(u"sidebar-nav-policy"_s);
    ASSERT_TRUE(settlesOn(u"/policy"_s));
    ASSERT_TRUE(waitUntil([&] { return draft().has_value(); }));
    click(u"sidebar-nav-home"_s);
    ASSERT_TRUE(settlesOn(u"/home"_s));
    EXPECT_EQ(find(u"policy-unsaved-changes-dialog"_s), nullptr);

    click(u"sidebar-nav-policy"_s);
    ASSERT_TRUE(settlesOn(u"/policy"_s));
    ASSERT_TRUE(waitUntil([&] { return shown(u"policy-add-rule"_s); }));
    const int before = draft()->draft().ruleCount();
    click(u"policy-add-rule"_s);
    ASSERT_TRUE(draft()->isDirty());

    // "Keep editing": the page and the edit stay.
    click(u"sidebar-nav-home"_s);
    ASSERT_TRUE(waitUntil([&] { return shown(u"policy-keep-editing"_s); }));
    QWidget *page = m_view->outlet()->currentPage();
    click(u"policy-keep-editing"_s);
    ASSERT_TRUE(waitUntil([&] { return find(u"policy-unsaved-changes-dialog"_s) == nullptr; }));
    QTest::qWait(100); // the answered question's task ends from the event loop; a user is never faster
    EXPECT_TRUE(settlesOn(u"/policy"_s));
    EXPECT_EQ(m_view->outlet()->currentPage(), page);
    EXPECT_EQ(draft()->draft().ruleCount(), before + 1);

    // "Discard": the app goes home and the draft is back at its saved form.
    click(u"sidebar-nav-home"_s);
    ASSERT_TRUE(waitUntil([&] { return shown(u"policy-discard-changes"_s); }));
    click(u"policy-discard-changes"_s);
    EXPECT_TRUE(settlesOn(u"/home"_s));
    EXPECT_FALSE(draft()->isDirty());
    EXPECT_EQ(draft()->draft().ruleCount(), before);
}

} // namespace
} // namespace vesk
