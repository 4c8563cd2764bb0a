// The first-use host: what it hands the gate, over the app's real store and providers.

#include "client/app/router/free_onboarding_host.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/free_transport_key.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace Qt::StringLiterals;
using test::runTask;

class FreeOnboardingHostTest : public ::testing::Test {
protected:
    void TearDown() override { setFreeOnboardingGateFactory({}); }

    test::AppScope m_app;
};

TEST_F(FreeOnboardingHostTest, TheGateGetsTheStoredStateAndItsAnswers)
{
    auto captured = std::make_shared<FreeOnboardingGateInputs>();
    setFreeOnboardingGateFactory([captured](FreeOnboardingGateInputs inputs) {
        *captured = inputs;
        return inputs.child;
    });
    QWidget window;
    window.resize(1000, 700);
    auto *child = new QLabel(u"pages"_s);
    auto *host = new FreeOnboardingHost(*m_app.container, nullptr, child, &window);
    host->resize(window.size());
    window.show();
    ASSERT_EQ(captured->child, child);
    EXPECT_EQ(child->parentWidget(), host);

    // Only the text "pending" is pending; nothing stored, another text or another type is not.
    const struct {
        std::optional<Json> stored;
        bool pending;
    } rows[] = { { std::nullopt, false }, { Json("pending"), true }, { Json("complete"), false }, { Json(1), false } };
    for (const auto &row : rows) {
        if (row.stored) {
            runTask(m_app.storage().box().put(u"free_onboarding_v1"_s, *row.stored));
        } else {
            runTask(m_app.storage().remove(u"free_onboarding_v1"_s));
        }
        EXPECT_EQ(captured->isPending(), row.pending) << (row.stored ? row.stored->dump() : "none");
    }
    runTask(m_app.storage().box().put(u"free_onboarding_v1"_s, Json("pending")));
    runTask(captured->markComplete());
    EXPECT_EQ(m_app.storage().get<QString>(u"free_onboarding_v1"_s), u"complete"_s);
    EXPECT_FALSE(captured->isPending());

    // Existing content: none, then a node.
    EXPECT_FALSE(runTask(captured->hasExistingData()));
    runTask(m_app.storage().box().put(u"country_lookup_service_url"_s, Json("http://127.0.0.1:9/")));
    runTask(
        m_app.container->read(nodesProvider)->importNodes(u"trojan://pw@127.0.0.1:9?sni=localhost#One"_s, QString()));
    EXPECT_TRUE(runTask(captured->hasExistingData()));

    // The offer is made only by a build that can deliver free subscriptions: one with the client key.
    {
        test::FreeTransportKey withKey;
        EXPECT_TRUE(captured->canOfferFree());
        test::FreeTransportKey withoutKey(test::FreeTransportKey::withoutKey());
        EXPECT_FALSE(captured->canOfferFree());
    }

    // Texts in the app's active language.
    EXPECT_EQ(captured->translate(u"获取免费节点"_s, u"Get free nodes"_s),
        AppI18n::pickCurrent({ u"Get free nodes"_s, u"获取免费节点"_s }));

    // "Get free nodes" opens the import dialog on its free tab; "I have a subscription" on the manual tab.
    for (const bool free : { true, false }) {
        QCoro::connect(captured->onChoice(free), host, [] {});
        ImportSubscriptionDialog *dialog = nullptr;
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return (dialog = window.findChild<ImportSubscriptionDialog *>()) != nullptr; }));
        EXPECT_EQ(dialog->freeTab(), free);
        EXPECT_FALSE(dialog->fromEmptySidebar());
        emit dialog->closeRequested();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.findChild<ImportSubscriptionDialog *>() == nullptr; }));
    }
}

TEST_F(FreeOnboardingHostTest, WithoutAGateTheHostShowsItsChild)
{
    auto *child = new QLabel(u"pages"_s);
    FreeOnboardingHost host(*m_app.container, nullptr, child);
    EXPECT_EQ(child->parentWidget(), &host);
    EXPECT_EQ(host.child(), child);
}

} // namespace
} // namespace vesk
