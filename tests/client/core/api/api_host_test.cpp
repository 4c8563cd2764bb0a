/*
 * Checks where the provider-made API client sends its requests. Each test gets a fresh store and a
 * local API server that records what it receives; the address comes from the environment variable,
 * from the stored setting or from neither. The recorded requests then show whether a call arrived
 * and under which path.
 */
#include "client/core/api/api_exception.h"
#include "client/core/api/api_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/standin_api.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// The app's API client reaches the makers' API through the one host setting; tests point its
// development override at the stand-in.
class MakersApiHost : public test::StoreFixture {
protected:
    // The base SetUp comes first, as the settings box is opened from its store. A server that did
    // not start ends the test here with its own error text.
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_TRUE(m_api.isRunning()) << m_api.error().toStdString();
        m_settings = &open(u"settings"_s);
        m_container.overrideWith(appStorageProvider, std::make_shared<AppStorage>(*m_settings));
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so an override left behind would redirect
        // later tests. The container is disposed before the base class takes down the store
        // beneath it.
        qunsetenv("VESK_API_BASE_URL");
        m_container.dispose();
        StoreFixture::TearDown();
    }

    test::StandinApi m_api;
    Box *m_settings = nullptr;
    ProviderContainer m_container;
};

TEST_F(MakersApiHost, TheDevelopmentOverrideReachesTheStandIn)
{
    ASSERT_TRUE(m_api.setBehaviour({ { "check_update", { { "latest_version", "9.9.9" } } } }));
    // The trailing slash is deliberate: "/api/" joined with "/client/check-update" must arrive
    // with a single slash, as the recorded path below confirms.
    qputenv("VESK_API_BASE_URL", (m_api.baseUrl() + u"/api/"_s).toUtf8());
    // The override wins over a stored address.
    test::runTask(m_settings->put(u"api_base_url"_s, Json("https://elsewhere.invalid/api")));
    const Json data = test::runTask(m_container.read(apiClientProvider)->get(u"/client/check-update"_s));
    EXPECT_EQ(data.value("latest_version", ""), "9.9.9");
    bool seen = false;
    for (const auto &request : m_api.requests()) {
        seen = seen || request["path"] == "/api/client/check-update";
    }
    EXPECT_TRUE(seen);
}

TEST_F(MakersApiHost, WithoutAnyAddressTheClientSaysSo)
{
    try {
        test::runTask(m_container.read(apiClientProvider)->get(u"/client/promotions"_s));
        ADD_FAILURE() << "a request went out without an API address";
    } catch (const ApiException &error) {
        // Only the presence of a text is required here, not its wording.
        EXPECT_FALSE(error.message().isEmpty());
    }
    // The failure came before any request left, not from a reply.
    EXPECT_TRUE(m_api.requests().empty());
}

} // namespace
} // namespace vesk
