#include "client/app/components/snack_bar.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/features/deployment/ui/deployment_dialogs.h"
#include "client/features/deployment/ui/deployment_screen.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/features/deployment/services/fake_server.h"
#include "tests/support/run_task.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vesk::deployment {
namespace {

using vesk::test::runTask;

class DeploymentPageTest : public vesk::test::ConnectionFixture {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        m_server = std::make_shared<test::FakeServerState>();
        DeploymentService::ReadStore read = [this]() -> QCoro::Task<std::optional<QString>> { co_return m_stored; };
        DeploymentService::WriteStore write = [this](QString text) -> QCoro::Task<> {
            m_stored = text;
            co_return;
        };
        // The first contact presents the host key; only a pinned key gets a connection.
        DeploymentService::Connector connector
            = [state = m_server](DeploymentServer server) -> QCoro::Task<std::unique_ptr<DeploymentConnection>> {
            if (server.fingerprint != QStringLiteral("SHA256:fake-host-key")) {
                throw DeploymentHostKeyUnconfirmed(
                    QStringLiteral("Confirm the server's host key"), QStringLiteral("SHA256:fake-host-key"));
            }
            co_return std::make_unique<test::FakeServerConnection>(state);
        };
        m_service = std::make_shared<DeploymentService>(read, write, connector);
        m_service->setInstallerSource({ QStringLiteral("https://example.invalid/install.sh"),
            QString(64, QLatin1Char('b')), QStringLiteral("v26.3.27") });
        runTask(m_service->load());
        m_container->overrideWith(deploymentProvider, m_service);
        runTask(m_container->read(nodesProvider)->loaded());
        m_window = std::make_unique<QWidget>();
        m_window->resize(1280, 800);
        auto *column = new QVBoxLayout(m_window.get());
        column->addWidget(new DeploymentScreen(*m_container));
        m_window->show();
    }
    void TearDown() override
    {
        m_window.reset();
        ConnectionFixture::TearDown();
    }

    template<typename T = QWidget> T *find(const QString &key)
    {
        T *found = nullptr;
        const bool appeared = QTest::qWaitFor(
            [&] {
                found = m_window->findChild<T *>(key);
                return found && found->isVisible();
            },
            20000);
        EXPECT_TRUE(appeared) << "no " << key.toStdString();
        return appeared ? found : nullptr;
    }
    void click(const QString &key)
    {
        auto *button = find<QAbstractButton>(key);
        ASSERT_TRUE(button);
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 20000)) << key.toStdString();
        button->click();
    }
    void type(const QString &key, const QString &text)
    {
        auto *edit = find<QLineEdit>(key);
        ASSERT_TRUE(edit);
        edit->setText(text);
    }
    bool idle()
    {
        return QTest::qWaitFor([&] { return !m_service->busyServerId(); }, 30000);
    }

    std::optional<QString> m_stored = QStringLiteral("[]");
    std::shared_ptr<test::FakeServerState> m_server;
    std::shared_ptr<DeploymentService> m_service;
    std::unique_ptr<QWidget> m_window;
};

TEST_F(DeploymentPageTest, AddConfirmDeployGenerateAddRenameDelete)
{
    find(QStringLiteral("deployment-empty"));
    click(QStringLiteral("deployment-add-server"));
    type(QStringLiteral("deployment-server-name"), QStringLiteral("Frankfurt"));
    type(QStringLiteral("deployment-server-host"), QStringLiteral("198.51.100.7"));
    type(QStringLiteral("deployment-server-password"), QStringLiteral("s3cret pass"));
    type(QStringLiteral("deployment-server-sni"), QStringLiteral("www.example.com"));
    click(QStringLiteral("deployment-server-save"));

    // The first contact shows the fingerprint before anything is trusted.
    auto *question = find<QLabel>(QStringLiteral("confirm-dialog-message"));
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->text().contains(QStringLiteral("SHA256:fake-host-key")));
    ASSERT_EQ(m_service->servers().size(), 1u);
    EXPECT_TRUE(m_service->servers()[0].fingerprint.isEmpty());
    click(QStringLiteral("confirm-dialog-confirm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_service->servers()[0].fingerprint.isEmpty(); }, 20000))
        << currentSnackBarText(m_window.get()).toStdString();
    ASSERT_TRUE(idle());
    const QString id = m_service->servers()[0].id;
    EXPECT_EQ(m_service->servers()[0].password, QStringLiteral("s3cret pass"));

    click(QStringLiteral("deployment-deploy-") + id);
    click(QStringLiteral("confirm-dialog-confirm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->server(id).isReady(); }, 30000))
        << m_service->server(id).lastError.toStdString();
    ASSERT_TRUE(idle());

    for (const QString &name : { QStringLiteral("Home"), QStringLiteral("Travel") }) {
        click(QStringLiteral("deployment-generate-") + id);
        type(QStringLiteral("deployment-link-dialog-name"), name);
        EXPECT_FALSE(find<QLineEdit>(QStringLiteral("deployment-link-dialog-port"))->text().isEmpty());
        click(QStringLiteral("deployment-link-dialog-confirm"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (const auto &link : m_service->server(id).links) {
                    if (link.name == name) {
                        return true;
                    }
                }
                return false;
            },
            30000));
        ASSERT_TRUE(idle());
    }
    ASSERT_EQ(m_service->server(id).links.size(), 2u);
    const DeploymentLink home = m_service->server(id).links[0];
    const DeploymentLink travel = m_service->server(id).links[1];

    click(QStringLiteral("deployment-add-") + home.linkId());
    const QString shared = m_service->server(id).linkFor(home);
    auto nodes = m_container->read(nodesProvider);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto &node : nodes->nodes()) {
                if (node.link == shared) {
                    return true;
                }
            }
            return false;
        },
        20000));
    // A second add of the same link adds nothing.
    const size_t count = nodes->nodes().size();
    click(QStringLiteral("deployment-add-") + home.linkId());
    QTest::qWait(300);
    ASSERT_TRUE(idle());
    EXPECT_EQ(nodes->nodes().size(), count);

    click(QStringLiteral("deployment-qr-") + home.linkId());
    find(QStringLiteral("node-qr-dialog"));
    click(QStringLiteral("node-qr-close"));

    click(QStringLiteral("deployment-rename-link-") + travel.linkId());
    type(QStringLiteral("deployment-rename-field"), QStringLiteral("  Travel 2 "));
    click(QStringLiteral("deployment-rename-save"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->server(id).links[1].name == QStringLiteral("Travel 2"); }, 20000));
    ASSERT_TRUE(idle());

    click(QStringLiteral("deployment-delete-link-") + travel.linkId());
    click(QStringLiteral("confirm-dialog-confirm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->server(id).links.size() == 1; }, 20000));
    EXPECT_EQ(m_service->server(id).links[0].name, QStringLiteral("Home"));
}

TEST_F(DeploymentPageTest, CancelledHostKeyPinsNothingAndCancelledRemovalKeepsTheServer)
{
    click(QStringLiteral("deployment-add-server"));
    type(QStringLiteral("deployment-server-name"), QStringLiteral("Tokyo"));
    type(QStringLiteral("deployment-server-host"), QStringLiteral("198.51.100.8"));
    type(QStringLiteral("deployment-server-password"), QStringLiteral("pw"));
    type(QStringLiteral("deployment-server-sni"), QStringLiteral("www.example.com"));
    click(QStringLiteral("deployment-server-save"));
    click(QStringLiteral("confirm-dialog-cancel"));
    ASSERT_TRUE(idle());
    ASSERT_EQ(m_service->servers().size(), 1u);
    EXPECT_TRUE(m_service->servers()[0].fingerprint.isEmpty());
    EXPECT_TRUE(m_server->commands.isEmpty()) << currentSnackBarText(m_window.get()).toStdString();
    const QString id = m_service->servers()[0].id;
    click(QStringLiteral("deployment-remove-") + id);
    click(QStringLiteral("confirm-dialog-cancel"));
    QTest::qWait(200);
    EXPECT_EQ(m_service->servers().size(), 1u);
    click(QStringLiteral("deployment-remove-") + id);
    click(QStringLiteral("confirm-dialog-confirm"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_service->servers().empty(); }, 20000));
}

TEST(ServerEdit, BlankSecretsAndAnUnchangedTlsModeKeepTheStoredValues)
{
    DeploymentServer stored;
    stored.id = QStringLiteral("s1");
    stored.host = QStringLiteral("a.example.com");
    stored.password = QStringLiteral("old");
    stored.sshPrivateKey = QStringLiteral("KEY");
    stored.tlsMode = QStringLiteral("acme");
    stored.fingerprint = QStringLiteral("SHA256:pinned");

    DeploymentServer entered = stored;
    entered.password.clear();
    entered.sshPrivateKey.clear();
    entered.tlsMode.clear();
    DeploymentServer merged = mergeServerEdit(stored, entered);
    EXPECT_EQ(merged.password, QStringLiteral("old"));
    EXPECT_EQ(merged.sshPrivateKey, QStringLiteral("KEY"));
    EXPECT_EQ(merged.tlsMode, QStringLiteral("acme"));
    EXPECT_EQ(merged.fingerprint, QStringLiteral("SHA256:pinned"));

    entered.password = QStringLiteral("new");
    entered.host = QStringLiteral("b.example.com");
    merged = mergeServerEdit(stored, entered);
    EXPECT_EQ(merged.password, QStringLiteral("new"));
    EXPECT_TRUE(merged.fingerprint.isEmpty()) << "a new address must confirm its host key again";

    DeploymentServer fresh;
    EXPECT_FALSE(mergeServerEdit(std::nullopt, fresh).id.isEmpty());
}

} // namespace
} // namespace vesk::deployment
