// The deployment page as a user drives it, inside the app's own window and router, over the real
// deployment service: the whole road against the loopback sshd, and the page's rules against records
// whose state the test sets up.

#include "client/features/deployment/ui/deployment_dialogs.h"
#include "client/features/deployment/ui/deployment_screen.h"
#include "client/features/deployment/ui/deployment_ui_support.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/nodes/ui/nodes_table_model.h"
#include "tests/client/features/deployment/support/loopback_sshd.h"
#include "tests/client/features/deployment/ui/deployment_page_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

namespace vesk::deployment {
namespace {

using test::choose;
using test::clickWhenEnabled;
using test::findShown;
using test::snackSays;
using test::typeInto;
using vesk::test::LoopbackSshd;
using vesk::test::runTask;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DeploymentPageOverSsh : public DeploymentPage {
protected:
    void SetUp() override
    {
        DeploymentPage::SetUp();
        m_sshd = std::make_unique<LoopbackSshd>();
        QString error;
        ASSERT_TRUE(m_sshd->start(&error)) << error.toStdString();
        openApp(QStringLiteral("[]"));
        m_service->setInstallerSource(
            { QStringLiteral("https://installer.example.invalid/XTLS/Xray-install/raw/4f2a/install-release.sh"),
                QString::fromLatin1(QCryptographicHash::hash(
                    readFile(m_sshd->hostPath(QStringLiteral("/usr/local/share/vesk-fakes/install-release.sh"))),
                    QCryptographicHash::Sha256)
                                        .toHex()),
                QStringLiteral("v26.3.27") });
    }
    void TearDown() override
    {
        DeploymentPage::TearDown();
        m_sshd.reset();
    }

    // Fills the server dialog for the loopback server and saves it.
    void addServer()
    {
        ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-add-server")));
        typeInto(window(), QStringLiteral("deployment-name"), QStringLiteral("Loopback"));
        typeInto(window(), QStringLiteral("deployment-host"), QStringLiteral("127.0.0.1"));
        typeInto(window(), QStringLiteral("deployment-sshPort"), QString::number(m_sshd->port()));
        typeInto(window(), QStringLiteral("deployment-password"), LoopbackSshd::rootPassword());
        ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-server-save")));
    }

    std::unique_ptr<LoopbackSshd> m_sshd;
};

TEST_F(DeploymentPageOverSsh, AddConfirmDeployGenerateShareRenameAndDelete)
{
    findShown(window(), QStringLiteral("deployment-empty"));
    addServer();

    // The first contact shows the server's real fingerprint before anything is trusted.
    auto *question = findShown<QLabel>(window(), QStringLiteral("confirm-dialog-message"));
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->text().contains(m_sshd->hostFingerprint())) << question->text().toStdString();
    ASSERT_EQ(m_service->servers().size(), 1u);
    EXPECT_TRUE(m_service->servers()[0].fingerprint.isEmpty());
    const QString id = m_service->servers()[0].id;
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-confirm")));
    EXPECT_TRUE(snackSays(window(), QStringLiteral("SSH check passed; no deployment found")))
        << currentSnackBarText(window()).toStdString();
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_service->server(id).fingerprint, m_sshd->hostFingerprint());
    EXPECT_EQ(m_service->server(id).password, LoopbackSshd::rootPassword());
    findShown(window(), QStringLiteral("deployment-no-links-") + id); // a passed test opens the card
    EXPECT_FALSE(enabled(QStringLiteral("deployment-generate-") + id)) << "nothing to generate on before a deployment";

    // Deploy: the busy notice and the running step show while it works, and every action that starts an
    // operation is off meanwhile.
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-deploy-") + id));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-confirm")));
    auto *progress = findShown<QLabel>(window(), QStringLiteral("deployment-progress-") + id, 30000);
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->text().isEmpty());
    EXPECT_TRUE(findShown(window(), QStringLiteral("deployment-busy")));
    EXPECT_FALSE(findShown<QAbstractButton>(window(), QStringLiteral("deployment-add-server"))->isEnabled());
    EXPECT_FALSE(findShown<QAbstractButton>(window(), QStringLiteral("deployment-edit-") + id)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->server(id).isReady(); }, 120000))
        << m_service->server(id).lastError.toStdString();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(window()->findChild<QWidget *>(QStringLiteral("deployment-busy"))->isVisible());

    // Two links: the proposed VLESS one, then a Shadowsocks one on the port the dialog proposes.
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-generate-") + id));
    auto *name = findShown<QLineEdit>(window(), QStringLiteral("deployment-linkName"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), QStringLiteral("Loopback-1"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    EXPECT_TRUE(snackSays(window(), QStringLiteral("Link generated. Copy it or add it to your nodes."), 60000))
        << currentSnackBarText(window()).toStdString();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-generate-") + id));
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-linkType"), DeploymentProtocol::ss));
    EXPECT_EQ(findShown<QLineEdit>(window(), QStringLiteral("deployment-linkPort"))->text(),
        QString::number(m_service->nextPort(id, DeploymentProtocol::ss, false)));
    typeInto(window(), QStringLiteral("deployment-linkName"), QStringLiteral("Travel"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->server(id).links.size() == 2; }, 60000))
        << m_service->server(id).lastError.toStdString();
    ASSERT_TRUE(idle());
    const DeploymentLink first = m_service->server(id).links[0];
    const DeploymentLink travel = m_service->server(id).links[1];
    EXPECT_EQ(first.name, QStringLiteral("Loopback-1"));
    EXPECT_EQ(travel.protocol, DeploymentProtocol::ss);
    findShown(window(), QStringLiteral("deployment-link-") + travel.linkId());

    // Add the first to the nodes; it is on "/nodes" through the app's node list.
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-add-") + first.linkId()));
    EXPECT_TRUE(snackSays(window(), QStringLiteral("Added to nodes"))) << currentSnackBarText(window()).toStdString();
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-open-nodes")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_app->router()->location() == QStringLiteral("/nodes"); }, 10000));
    m_app->outlet()->finishChange();
    auto *nodesPage = findShown<NodesScreen>(window(), QStringLiteral("page-nodes"));
    ASSERT_TRUE(nodesPage);
    const QString shared = m_service->server(id).linkFor(first);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            NodesTableModel *model = nodesPage->myNodesTable()->model();
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->visibleNode(row).link == shared && model->visibleNode(row).name == first.name) {
                    return true;
                }
            }
            return false;
        },
        20000));
    // Adding it again adds nothing and still says so.
    const std::size_t nodeCount = m_container->read(nodesProvider)->nodes().size();
    openPage(QStringLiteral("/deployment"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-toggle-") + id));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-add-") + first.linkId()));
    EXPECT_TRUE(snackSays(window(), QStringLiteral("Added to nodes")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return enabled(QStringLiteral("deployment-add-") + first.linkId()); }, 10000));
    EXPECT_EQ(m_container->read(nodesProvider)->nodes().size(), nodeCount);

    // Its QR code carries the share link.
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-qr-") + first.linkId()));
    auto *title = findShown<QLabel>(window(), QStringLiteral("deployment-qr-dialog-title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), first.name);
    auto *code = findShown<DeploymentQrView>(window(), QStringLiteral("deployment-qr-code"));
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->hasCode());
    EXPECT_EQ(code->size(), QSize(300, 300));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-qr-close")));

    // Rename, then delete the second link.
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-rename-link-") + travel.linkId()));
    typeInto(window(), QStringLiteral("deployment-rename-field"), QStringLiteral("  Travel 2 "));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-rename-save")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->server(id).links[1].name == QStringLiteral("Travel 2"); }, 60000))
        << currentSnackBarText(window()).toStdString();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-delete-link-") + travel.linkId()));
    auto *body = findShown<QLabel>(window(), QStringLiteral("confirm-dialog-message"));
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->text().contains(QStringLiteral("\"Travel 2\"")));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-confirm")));
    EXPECT_TRUE(snackSays(window(), QStringLiteral("Link deleted from server"), 60000))
        << currentSnackBarText(window()).toStdString();
    ASSERT_EQ(m_service->server(id).links.size(), 1u);
    EXPECT_EQ(m_service->server(id).links[0].name, first.name);
}

TEST_F(DeploymentPageOverSsh, AnUnconfirmedHostKeyPinsNothingAndOnlyAConfirmedRemovalRemoves)
{
    addServer();
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-cancel")));
    ASSERT_TRUE(idle());
    ASSERT_EQ(m_service->servers().size(), 1u);
    EXPECT_TRUE(m_service->servers()[0].fingerprint.isEmpty());
    const QString id = m_service->servers()[0].id;
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-remove-") + id));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-cancel")));
    QTest::qWait(200);
    EXPECT_EQ(m_service->servers().size(), 1u);
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-remove-") + id));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-confirm")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_service->servers().empty(); }, 20000));
    findShown(window(), QStringLiteral("deployment-empty"));
}

TEST_F(DeploymentPageOverSsh, AChangedHostKeyIsAskedWithBothKeysAndOnlyAConfirmedOneIsPinned)
{
    // The record pins the key the server had before it was reinstalled.
    DeploymentServer server;
    server.id = QStringLiteral("reinstalled");
    server.name = QStringLiteral("Reinstalled");
    server.host = QStringLiteral("127.0.0.1");
    server.username = QStringLiteral("root");
    server.password = LoopbackSshd::rootPassword();
    server.sshPort = m_sshd->port();
    server.sni = QStringLiteral("www.example.com");
    server.fingerprint = QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    runTask(m_service->save(server));
    const QString before = m_sshd->log();

    auto ask = [&] {
        ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-test-reinstalled")));
        auto *question = findShown<QLabel>(window(), QStringLiteral("confirm-dialog-message"), 30000);
        ASSERT_TRUE(question);
        EXPECT_TRUE(question->text().contains(server.fingerprint)) << question->text().toStdString();
        EXPECT_TRUE(question->text().contains(m_sshd->hostFingerprint())) << question->text().toStdString();
        // Asked before any credential went to the server.
        EXPECT_FALSE(m_sshd->log().mid(before.size()).contains(QStringLiteral("password")));
    };
    ask();
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-cancel")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_service->server(server.id).fingerprint, server.fingerprint);
    EXPECT_FALSE(m_sshd->log().mid(before.size()).contains(QStringLiteral("password")));

    ask();
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-confirm")));
    EXPECT_TRUE(snackSays(window(), QStringLiteral("SSH check passed; no deployment found"), 60000))
        << currentSnackBarText(window()).toStdString();
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_service->server(server.id).fingerprint, m_sshd->hostFingerprint());
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-deploy-reinstalled")));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-confirm")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_service->server(server.id).isReady(); }, 120000))
        << m_service->server(server.id).lastError.toStdString();
}

TEST_F(DeploymentPageOverSsh, AFailedTestShowsItsErrorAndLeavesTheCardClosed)
{
    DeploymentServer server;
    server.id = QStringLiteral("gone");
    server.name = QStringLiteral("Gone");
    server.host = QStringLiteral("127.0.0.1");
    server.username = QStringLiteral("root");
    server.password = QStringLiteral("wrong password");
    server.sshPort = m_sshd->port();
    server.sni = QStringLiteral("www.example.com");
    server.fingerprint = m_sshd->hostFingerprint();
    runTask(m_service->save(server));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-test-gone")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !currentSnackBarText(window()).isEmpty(); }, 60000));
    EXPECT_NE(currentSnackBarText(window()), QStringLiteral("SSH check passed; no deployment found"));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(window()->findChild<QWidget *>(QStringLiteral("deployment-no-links-gone")));
}

TEST_F(DeploymentPageOverSsh, AKeyImportedFromAFileLogsInWithoutAPassword)
{
    QTemporaryDir keys;
    const QString keyPath = keys.filePath(QStringLiteral("id_ed25519"));
    ASSERT_TRUE(vesk::test::runProgram(QStringLiteral("ssh-keygen"),
        { QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
            QStringLiteral("-f"), keyPath }));
    QFile publicKey(keyPath + QStringLiteral(".pub"));
    ASSERT_TRUE(publicKey.open(QIODevice::ReadOnly));
    m_sshd->authorize(QString::fromUtf8(publicKey.readAll()).trimmed());

    // The file picker answers the key file, as the user would choose it.
    class Picker : public DeploymentFilePicker {
    public:
        QString path;
        QCoro::Task<QString> pickFile(QWidget *, QString) override { co_return path; }
    };
    auto picker = std::make_shared<Picker>();
    picker->path = keyPath;
    m_container->overrideWith(deploymentFilePickerProvider, std::static_pointer_cast<DeploymentFilePicker>(picker));

    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-add-server")));
    typeInto(window(), QStringLiteral("deployment-name"), QStringLiteral("Keyed"));
    typeInto(window(), QStringLiteral("deployment-host"), QStringLiteral("127.0.0.1"));
    typeInto(window(), QStringLiteral("deployment-sshPort"), QString::number(m_sshd->port()));
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-sshAuth"), DeploymentAuthMethod::privateKey));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-import-sshPrivateKey")));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-server-save")));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("confirm-dialog-confirm")));
    EXPECT_TRUE(snackSays(window(), QStringLiteral("SSH check passed; no deployment found"), 60000))
        << currentSnackBarText(window()).toStdString();
    ASSERT_EQ(m_service->servers().size(), 1u);
    const DeploymentServer saved = m_service->servers()[0];
    EXPECT_EQ(saved.authMethod, DeploymentAuthMethod::privateKey);
    EXPECT_TRUE(saved.sshPrivateKey.startsWith(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----")));
    EXPECT_TRUE(saved.password.isEmpty());
}

} // namespace
} // namespace vesk::deployment
