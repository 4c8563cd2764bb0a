#pragma once

// The app's window showing "/deployment" over a deployment service whose stored list the test owns.
// Test-file local (unnamed namespace), so each test file has its own copy.

#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/features/deployment/ui/deployment_ui_test_support.h"
#include "tests/support/run_task.h"

namespace vesk::deployment {
namespace {

using vesk::test::runTask;

class DeploymentPage : public vesk::test::ConnectionFixture {
protected:
    void openApp(std::optional<QString> stored, DeploymentService::Connector connector = {})
    {
        m_stored = std::move(stored);
        DeploymentService::ReadStore read = [this]() -> QCoro::Task<std::optional<QString>> { co_return m_stored; };
        DeploymentService::WriteStore write = [this](QString text) -> QCoro::Task<> {
            m_stored = text;
            co_return;
        };
        m_service = std::make_shared<DeploymentService>(read, write, std::move(connector));
        runTask(m_service->load());
        m_container->overrideWith(deploymentProvider, m_service);
        runTask(m_container->read(nodesProvider)->loaded());
        m_app = std::make_unique<QuorvelApp>(m_container);
        m_app->resize(1280, 800);
        m_app->show();
        openPage(QStringLiteral("/deployment"));
    }
    void TearDown() override
    {
        m_app.reset();
        ConnectionFixture::TearDown();
    }
    void openPage(const QString &location)
    {
        runTask(m_app->router()->go(location));
        m_app->outlet()->finishChange();
    }
    QWidget *window() const { return m_app.get(); }
    bool idle()
    {
        return QTest::qWaitFor([&] { return !m_service->busyServerId(); }, 60000);
    }
    bool enabled(const QString &key)
    {
        auto *button = test::findShown<QAbstractButton>(window(), key);
        return button && button->isEnabled();
    }

    std::optional<QString> m_stored;
    std::shared_ptr<DeploymentService> m_service;
    std::unique_ptr<QuorvelApp> m_app;
};

} // namespace
} // namespace vesk::deployment
