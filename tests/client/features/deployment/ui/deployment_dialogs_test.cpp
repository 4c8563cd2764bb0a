// The server dialog and the link dialog as a user fills them, and the page's rules for records in given
// states: what Save hands to the service, the locks, the imports and the certificate check, the link
// dialog's proposals and checks, the local-network exit.

#include "client/features/deployment/ui/deployment_ui_support.h"
#include "client/features/deployment/ui/link_dialog.h"
#include "client/features/deployment/ui/server_dialog.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "tests/client/features/deployment/services/fake_server.h"
#include "tests/client/features/deployment/support/loopback_sshd.h"
#include "tests/client/features/deployment/ui/deployment_page_fixture.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

namespace vesk::deployment {
namespace {

using test::choose;
using test::clickWhenEnabled;
using test::findShown;
using test::snackSays;
using test::typeInto;

DeploymentServer storedServer()
{
    DeploymentServer server;
    server.id = QStringLiteral("s1");
    server.name = QStringLiteral("Frankfurt");
    server.host = QStringLiteral("203.0.113.5");
    server.username = QStringLiteral("root");
    server.password = QStringLiteral("old password");
    server.sshPort = 22;
    server.port = 443;
    server.sni = QStringLiteral("www.example.com");
    server.fingerprint = QStringLiteral("SHA256:pinned");
    return server;
}

DeploymentServer acmeServer()
{
    DeploymentServer server = storedServer();
    server.tlsMode = QStringLiteral("acme");
    server.tlsName = QStringLiteral("vpn.example.com");
    server.tlsEmail = QStringLiteral("admin@example.com");
    server.tlsSource = QStringLiteral("remote");
    return server;
}

// What the dialog holds when it opens on `stored`, before the user changes anything.
ServerDialogEntries opened(const DeploymentServer &stored)
{
    ServerDialogEntries entries;
    entries.fields = { { QStringLiteral("name"), stored.name }, { QStringLiteral("host"), stored.host },
        { QStringLiteral("username"), stored.username }, { QStringLiteral("sshPort"), QString::number(stored.sshPort) },
        { QStringLiteral("port"), QString::number(stored.port) }, { QStringLiteral("sni"), stored.sni },
        { QStringLiteral("tlsName"), stored.tlsName }, { QStringLiteral("tlsEmail"), stored.tlsEmail },
        { QStringLiteral("tlsCert"), stored.tlsCert }, { QStringLiteral("tlsKey"), stored.tlsKey } };
    entries.authMethod = stored.authMethod;
    entries.tlsMode = DeploymentTLSMode::existing;
    entries.tlsSource = stored.tlsSource;
    return entries;
}

TEST(ServerFromDialog, BlankSecretsKeepTheStoredOnesAndTypedOnesAreKeptAsTyped)
{
    DeploymentServer stored = storedServer();
    stored.authMethod = DeploymentAuthMethod::privateKey;
    stored.sshPrivateKey = QStringLiteral("STORED KEY");
    stored.sshKeyPassphrase = QStringLiteral("stored phrase");
    struct Case {
        const char *what;
        QString password, key, passphrase;
        bool clearPassphrase;
        QString wantPassword, wantKey, wantPassphrase;
    };
    const Case cases[] = {
        { "all blank", {}, {}, {}, false, stored.password, stored.sshPrivateKey, stored.sshKeyPassphrase },
        { "new password with spaces", QStringLiteral(" new pw "), {}, {}, false, QStringLiteral(" new pw "),
            stored.sshPrivateKey, stored.sshKeyPassphrase },
        { "new key without passphrase drops the old one", {}, QStringLiteral("\n NEW KEY \n"), {}, false, stored.password,
            QStringLiteral("NEW KEY"), QString() },
        { "new passphrase", {}, {}, QStringLiteral(" p "), false, stored.password, stored.sshPrivateKey, QStringLiteral(" p ") },
        { "clear ticked wins", {}, {}, QStringLiteral("typed"), true, stored.password, stored.sshPrivateKey, QString() },
    };
    for (const Case &item : cases) {
        ServerDialogEntries entries = opened(stored);
        entries.fields[QStringLiteral("password")] = item.password;
        entries.fields[QStringLiteral("sshPrivateKey")] = item.key;
        entries.fields[QStringLiteral("sshKeyPassphrase")] = item.passphrase;
        entries.clearPassphrase = item.clearPassphrase;
        const DeploymentServer saved = serverFromDialog(stored, entries);
        EXPECT_EQ(saved.password, item.wantPassword) << item.what;
        EXPECT_EQ(saved.sshPrivateKey, item.wantKey) << item.what;
        EXPECT_EQ(saved.sshKeyPassphrase, item.wantPassphrase) << item.what;
        EXPECT_EQ(saved.fingerprint, stored.fingerprint) << item.what;
    }
}

TEST(ServerFromDialog, FieldsAreTrimmedPortsReadAndANewAddressForgetsTheHostKey)
{
    const DeploymentServer stored = storedServer();
    ServerDialogEntries entries = opened(stored);
    entries.fields[QStringLiteral("name")] = QStringLiteral("  Renamed ");
    entries.fields[QStringLiteral("sshPort")] = QStringLiteral(" 2222 ");
    entries.fields[QStringLiteral("port")] = QStringLiteral("44x3");
    entries.fields[QStringLiteral("host")] = QStringLiteral(" Example.COM. ");
    const DeploymentServer saved = serverFromDialog(stored, entries);
    EXPECT_EQ(saved.id, stored.id);
    EXPECT_EQ(saved.name, QStringLiteral("Renamed"));
    EXPECT_EQ(saved.sshPort, 2222);
    EXPECT_EQ(saved.port, 0) << "a port that is not a number reaches the service as 0";
    EXPECT_EQ(saved.host, QStringLiteral("example.com"));
    EXPECT_TRUE(saved.fingerprint.isEmpty());

    ServerDialogEntries fresh;
    fresh.fields = { { QStringLiteral("name"), QStringLiteral("New") }, { QStringLiteral("host"), QStringLiteral("198.51.100.1") },
        { QStringLiteral("username"), QStringLiteral("root") }, { QStringLiteral("sshPort"), QStringLiteral("22") },
        { QStringLiteral("port"), QStringLiteral("443") }, { QStringLiteral("sni"), QStringLiteral("www.example.com") } };
    const DeploymentServer created = serverFromDialog(std::nullopt, fresh);
    EXPECT_FALSE(created.id.isEmpty());
    EXPECT_EQ(created.tlsMode, QStringLiteral("selfsigned"));
    EXPECT_EQ(created.tlsSource, QStringLiteral("local"));
}

TEST(ServerFromDialog, AnAcmeServerStaysAcmeUnlessTheUserChoosesAnotherMode)
{
    const DeploymentServer stored = acmeServer();
    // Untouched: every TLS setting as stored.
    ServerDialogEntries entries = opened(stored);
    entries.fields[QStringLiteral("tlsCert")] = QString::fromLatin1(kAcmeCertificatePath);
    entries.fields[QStringLiteral("tlsKey")] = QString::fromLatin1(kAcmeKeyPath);
    DeploymentServer saved = serverFromDialog(stored, entries);
    EXPECT_EQ(saved.tlsMode, QStringLiteral("acme"));
    EXPECT_EQ(saved.tlsCert, QString());
    EXPECT_EQ(saved.tlsEmail, stored.tlsEmail);

    // A TLS field edited without choosing a mode: still renewed by ACME.
    entries.fields[QStringLiteral("tlsName")] = QStringLiteral("edge.example.com");
    entries.tlsEdited = true;
    saved = serverFromDialog(stored, entries);
    EXPECT_EQ(saved.tlsMode, QStringLiteral("acme"));
    EXPECT_EQ(saved.tlsName, QStringLiteral("edge.example.com"));
    EXPECT_EQ(saved.tlsEmail, stored.tlsEmail);

    // A mode the user picked is taken.
    entries.tlsMode = DeploymentTLSMode::selfsigned;
    entries.tlsModeChosen = true;
    EXPECT_EQ(serverFromDialog(stored, entries).tlsMode, QStringLiteral("selfsigned"));
}

class ServerDialogPage : public DeploymentPage {
protected:
    // Answers the queued paths in turn.
    class Picker : public DeploymentFilePicker {
    public:
        QStringList paths;
        QCoro::Task<QString> pickFile(QWidget *, QString) override { co_return paths.isEmpty() ? QString() : paths.takeFirst(); }
    };

    void SetUp() override
    {
        DeploymentPage::SetUp();
        m_picker = std::make_shared<Picker>();
        m_container->overrideWith(deploymentFilePickerProvider, std::static_pointer_cast<DeploymentFilePicker>(m_picker));
    }
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    void openSection()
    {
        auto *section = findShown<QAbstractButton>(window(), QStringLiteral("deployment-tls-section"));
        ASSERT_TRUE(section);
        if (!section->isChecked()) {
            section->click();
        }
    }
    QString errorText()
    {
        auto *error = window()->findChild<QLabel *>(QStringLiteral("deployment-server-error"));
        return error && error->isVisible() ? error->text() : QString();
    }

    std::shared_ptr<Picker> m_picker;
    QTemporaryDir m_files;
};

TEST_F(ServerDialogPage, EditingAnAcmeServerKeepsItRenewing)
{
    openApp(serversToStoredText({ acmeServer() }));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-edit-s1")));
    openSection();
    auto *mode = findShown<DesktopDropdown<DeploymentTLSMode>>(window(), QStringLiteral("deployment-tlsMode"));
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->value(), DeploymentTLSMode::existing) << "ACME shows as an existing certificate";
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-tlsSource"), QStringLiteral("remote")));
    EXPECT_EQ(findShown<QLineEdit>(window(), QStringLiteral("deployment-tlsCert"))->text(),
        QString::fromLatin1(kAcmeCertificatePath));
    typeInto(window(), QStringLiteral("deployment-name"), QStringLiteral("Frankfurt 2"));
    typeInto(window(), QStringLiteral("deployment-tlsName"), QStringLiteral("edge.example.com"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-server-save")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->server(QStringLiteral("s1")).name == QStringLiteral("Frankfurt 2"); }, 20000))
        << errorText().toStdString();
    const DeploymentServer saved = m_service->server(QStringLiteral("s1"));
    EXPECT_EQ(saved.tlsMode, QStringLiteral("acme"));
    EXPECT_EQ(saved.tlsName, QStringLiteral("edge.example.com"));
    EXPECT_EQ(saved.tlsEmail, QStringLiteral("admin@example.com"));
    EXPECT_EQ(saved.password, QStringLiteral("old password")) << "a blank password keeps the stored one";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window()->findChild<QWidget *>(QStringLiteral("deployment-server-dialog")); }, 10000));
}

TEST_F(ServerDialogPage, ADeployedServerWithATlsLinkLocksItsAddressAndCertificate)
{
    DeploymentServer server = storedServer();
    server.status = QStringLiteral("ready");
    server.privateKey = QStringLiteral("yN3r8hQ2m7Zq0kq1a3lXbQw2s9u1Vd4Ue8FzJtYp0Gk");
    server.publicKey = QStringLiteral("Z2fTq8vY3m1Rk0aB7cD9eF4gH6iJ2kL5mN8oP1qR3sT");
    DeploymentLink link;
    link.name = QStringLiteral("TLS");
    link.uuid = QStringLiteral("0b7f2a44-3c1d-4f7e-9a51-6c2d8e1f0a93");
    link.protocol = DeploymentProtocol::trojan;
    link.port = 8443;
    server.links = { link };
    openApp(serversToStoredText({ server }));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-edit-s1")));
    openSection();
    for (const char *key : { "host", "sshPort", "port", "sni" }) {
        EXPECT_FALSE(findShown<QLineEdit>(window(), QStringLiteral("deployment-") + QLatin1String(key))->isEnabled()) << key;
    }
    for (const char *key : { "name", "username", "password" }) {
        EXPECT_TRUE(findShown<QLineEdit>(window(), QStringLiteral("deployment-") + QLatin1String(key))->isEnabled()) << key;
    }
    EXPECT_FALSE(findShown<DesktopDropdownCore>(window(), QStringLiteral("deployment-tlsMode"))->isSelectable());
    // Self-signed: no host name field at all; the mode cannot be changed to show one.
    EXPECT_FALSE(window()->findChild<QLineEdit *>(QStringLiteral("deployment-tlsName"))->isVisible());
    EXPECT_FALSE(choose(window(), QStringLiteral("deployment-tlsMode"), DeploymentTLSMode::existing));
}

TEST_F(ServerDialogPage, ARefusedSaveKeepsTheDialogOpenWithTheServicesMessage)
{
    openApp(serversToStoredText({ storedServer() }));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-add-server")));
    typeInto(window(), QStringLiteral("deployment-name"), QStringLiteral("Again"));
    typeInto(window(), QStringLiteral("deployment-host"), QStringLiteral("203.0.113.5"));
    typeInto(window(), QStringLiteral("deployment-password"), QStringLiteral("pw"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-server-save")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errorText().isEmpty(); }, 10000));
    EXPECT_EQ(errorText(), QStringLiteral("This server already exists"));
    EXPECT_EQ(m_service->servers().size(), 1u);
    EXPECT_TRUE(findShown<QAbstractButton>(window(), QStringLiteral("deployment-server-save"))->isEnabled());
    EXPECT_EQ(findShown<QLineEdit>(window(), QStringLiteral("deployment-name"))->text(), QStringLiteral("Again"));
}

TEST_F(ServerDialogPage, ImportsRefuseOversizedFilesAndAPairIsCheckedAtOnce)
{
    openApp(QStringLiteral("[]"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-add-server")));
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-sshAuth"), DeploymentAuthMethod::privateKey));
    EXPECT_FALSE(window()->findChild<QLineEdit *>(QStringLiteral("deployment-password"))->isVisible());

    // A key file one byte over 64 KiB is refused; a text key is taken trimmed.
    m_picker->paths = { writeFile(QStringLiteral("big.key"), QByteArray(65537, 'k')),
        writeFile(QStringLiteral("id_ed25519"), "\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n\n") };
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-import-sshPrivateKey")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errorText().isEmpty(); }, 10000));
    EXPECT_EQ(errorText(), QStringLiteral("Cannot read the key file. Choose an OpenSSH / PEM text private key up to 64 KiB."));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-import-sshPrivateKey")));
    auto *key = findShown<QPlainTextEdit>(window(), QStringLiteral("deployment-sshPrivateKey"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !key->toPlainText().isEmpty(); }, 10000));
    EXPECT_EQ(key->toPlainText(), QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----"));
    EXPECT_TRUE(errorText().isEmpty());

    // An existing certificate from local files: the second file of the pair runs the check.
    const QString certPath = m_files.filePath(QStringLiteral("fullchain.pem"));
    const QString keyPath = m_files.filePath(QStringLiteral("privkey.pem"));
    ASSERT_TRUE(vesk::test::runProgram(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath,
            QStringLiteral("-out"), certPath, QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
            QStringLiteral("/CN=vpn.example.com"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:vpn.example.com") }));
    openSection();
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-tlsMode"), DeploymentTLSMode::existing));
    typeInto(window(), QStringLiteral("deployment-tlsName"), QStringLiteral("vpn.example.com"));
    m_picker->paths = { writeFile(QStringLiteral("huge.pem"), QByteArray(262145, 'c')), certPath, keyPath };
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-import-tlsCert")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return errorText().startsWith(QStringLiteral("Cannot read file.")); }, 10000));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-import-tlsCert")));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-import-tlsKey")));
    auto *valid = findShown<QLabel>(window(), QStringLiteral("deployment-certificate-valid"), 30000);
    ASSERT_TRUE(valid) << errorText().toStdString();
    EXPECT_TRUE(valid->text().startsWith(QStringLiteral("Verified hostname, validity and matching key. Expires: ")));
    EXPECT_TRUE(valid->text().endsWith(QDate::currentDate().addDays(30).toString(Qt::ISODate))
        || valid->text().endsWith(QDate::currentDate().addDays(29).toString(Qt::ISODate)))
        << valid->text().toStdString();
    // Any TLS edit takes the verdict back.
    typeInto(window(), QStringLiteral("deployment-tlsName"), QStringLiteral("other.example.com"));
    EXPECT_FALSE(valid->isVisible());
}

// At 1280x720 the server dialog with a private key and local certificate files is taller than the window: its
// body scrolls with a visible bar, and the buttons stay below the body, whole, in every language's length and
// direction.
TEST_F(ServerDialogPage, ATallFormScrollsWithAVisibleBarAndKeepsItsButtonsWhole)
{
    for (const char *language : { "en", "zh", "ar", "de" }) {
        SCOPED_TRACE(language);
        put(QStringLiteral("locale"), Json(language));
        openApp(QStringLiteral("[]"));
        m_app->resize(1280, 720);
        ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-add-server")));
        ASSERT_TRUE(choose(window(), QStringLiteral("deployment-sshAuth"), DeploymentAuthMethod::privateKey));
        openSection();
        ASSERT_TRUE(choose(window(), QStringLiteral("deployment-tlsMode"), DeploymentTLSMode::existing));
        ASSERT_TRUE(choose(window(), QStringLiteral("deployment-tlsSource"), QStringLiteral("local")));
        auto *scroll = findShown<QScrollArea>(window(), QStringLiteral("deployment-server-scroll"));
        ASSERT_NE(scroll, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return scroll->verticalScrollBar()->isVisible(); }, 10000))
            << "the body scrolls with a visible bar";
        // A full-width field keeps its gap to the bar on the bar's side and reaches the body's other edge.
        const auto placed = [&](QWidget *widget) { return QRect(widget->mapTo(window(), QPoint()), widget->size()); };
        const QRect bar = placed(scroll->verticalScrollBar());
        const QRect body = placed(scroll->viewport());
        const QRect name = placed(findShown<QLineEdit>(window(), QStringLiteral("deployment-name")));
        if (bar.center().x() < body.center().x()) {
            EXPECT_GE(name.left() - bar.right(), 8);
            EXPECT_EQ(name.right(), body.right());
        } else {
            EXPECT_GE(bar.left() - name.right(), 8);
            EXPECT_EQ(name.left(), body.left());
        }
        EXPECT_EQ(bar.center().x() < body.center().x(), QString::fromLatin1(language) == QStringLiteral("ar"));
        QWidget *card = scroll->parentWidget();
        EXPECT_TRUE(QRect(QPoint(), window()->size()).contains(QRect(card->mapTo(window(), QPoint()), card->size())));
        for (const char *key : { "deployment-server-cancel", "deployment-server-save" }) {
            auto *button = findShown<QPushButton>(window(), QString::fromLatin1(key));
            ASSERT_NE(button, nullptr) << key;
            EXPECT_FALSE(scroll->isAncestorOf(button)) << key << " stays outside the scrolling body";
            EXPECT_EQ(button->visibleRegion().boundingRect(), button->rect()) << key << " is drawn whole";
            EXPECT_GE(button->width(), button->sizeHint().width()) << key;
        }
        // Every button in the body has the width its label needs.
        for (QPushButton *button : scroll->widget()->findChildren<QPushButton *>()) {
            if (button->isVisibleTo(scroll->widget())) {
                EXPECT_GE(button->width(), button->sizeHint().width()) << button->objectName().toStdString();
            }
        }
        ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-server-cancel")));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !window()->findChild<QWidget *>(QStringLiteral("deployment-server-dialog")); }, 10000));
    }
}

// A sharing state the test switches: the tunnel of server "s1" online or not.
class SwitchableSharing : public DeploymentSharingView {
public:
    bool online = true;
    QString deviceId() const override { return QStringLiteral("this-device"); }
    QString deviceName() const override { return QStringLiteral("desk"); }
    bool canUse(const QString &serverId) const override { return online && serverId == QStringLiteral("s1"); }
};

DeploymentServer readyServer()
{
    DeploymentServer server = storedServer();
    server.status = QStringLiteral("ready");
    server.privateKey = QStringLiteral("yN3r8hQ2m7Zq0kq1a3lXbQw2s9u1Vd4Ue8FzJtYp0Gk");
    server.publicKey = QStringLiteral("Z2fTq8vY3m1Rk0aB7cD9eF4gH6iJ2kL5mN8oP1qR3sT");
    server.tlsMode = QStringLiteral("existing");
    server.tlsSource = QStringLiteral("remote");
    for (const char *name : { "One", "Two" }) {
        DeploymentLink link;
        link.name = QString::fromLatin1(name);
        link.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        server.links.push_back(link);
    }
    return server;
}

class LinkDialogTest : public DeploymentPage {
protected:
    QCoro::Task<std::optional<LinkRequest>> open(const DeploymentServer &server, std::shared_ptr<DeploymentSharingView> sharing)
    {
        NextPort nextPort = [this](DeploymentProtocol protocol, bool local) {
            m_asked.push_back({ protocol, local });
            if (protocol == DeploymentProtocol::vless) {
                return qint64(443);
            }
            return local ? qint64(20000) : qint64(10000);
        };
        return showLinkDialog(m_app->outlet()->currentPage(), server, nextPort, std::move(sharing));
    }
    QString errorText()
    {
        auto *error = window()->findChild<QLabel *>(QStringLiteral("deployment-link-error"));
        return error && error->isVisible() ? error->text() : QString();
    }
    // The dialog's answer once it has closed; a dialog still open after a failed step is cancelled, so the
    // test ends instead of waiting.
    std::optional<LinkRequest> answerOf(QCoro::Task<std::optional<LinkRequest>> dialog)
    {
        const bool closed
            = QTest::qWaitFor([&] { return !window()->findChild<QWidget *>(QStringLiteral("deployment-link-dialog")); }, 10000);
        if (!closed) {
            ADD_FAILURE() << "the dialog stayed open: " << errorText().toStdString();
            window()->findChild<QAbstractButton *>(QStringLiteral("deployment-link-cancel"))->click();
        }
        return runTask(std::move(dialog));
    }
    std::vector<std::pair<DeploymentProtocol, bool>> m_asked;
};

TEST_F(LinkDialogTest, ProposesNameAndPortAndChecksAtGenerate)
{
    openApp(QStringLiteral("[]"));
    auto dialog = open(readyServer(), std::make_shared<DeploymentSharingView>());
    auto *name = findShown<QLineEdit>(window(), QStringLiteral("deployment-linkName"));
    auto *port = findShown<QLineEdit>(window(), QStringLiteral("deployment-linkPort"));
    ASSERT_TRUE(name && port);
    EXPECT_EQ(name->text(), QStringLiteral("Frankfurt-3"));
    EXPECT_EQ(port->text(), QStringLiteral("443"));
    EXPECT_FALSE(port->isEnabled()) << "VLESS Reality always listens on the server's port";

    // Without a sharing tunnel the local exit cannot be chosen, and the dialog says why.
    findShown(window(), QStringLiteral("deployment-sharing-offline"));
    EXPECT_FALSE(choose(window(), QStringLiteral("deployment-networkExit"), true));

    // Trojan needs the server's certificate settings; the check runs at Generate, not before.
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-linkType"), DeploymentProtocol::trojan));
    EXPECT_EQ(port->text(), QStringLiteral("10000"));
    EXPECT_TRUE(port->isEnabled());
    EXPECT_TRUE(errorText().isEmpty());
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    EXPECT_FALSE(errorText().isEmpty());

    // A port taken by the REALITY inbound, then an empty name.
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-linkType"), DeploymentProtocol::ss));
    EXPECT_TRUE(errorText().isEmpty()) << "a new kind clears the message";
    typeInto(window(), QStringLiteral("deployment-linkPort"), QStringLiteral("443"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    EXPECT_EQ(errorText(), QStringLiteral("Invalid or occupied node port"));
    typeInto(window(), QStringLiteral("deployment-linkPort"), QStringLiteral(" 8388 "));
    typeInto(window(), QStringLiteral("deployment-linkName"), QStringLiteral("   "));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    EXPECT_EQ(errorText(), QStringLiteral("Enter a node name"));
    typeInto(window(), QStringLiteral("deployment-linkName"), QStringLiteral(" Travel "));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    const std::optional<LinkRequest> answer = answerOf(std::move(dialog));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->name, QStringLiteral("Travel"));
    EXPECT_EQ(answer->protocol, DeploymentProtocol::ss);
    EXPECT_EQ(answer->port, 8388);
    EXPECT_FALSE(answer->usesLocalNetwork);
}

TEST_F(LinkDialogTest, ALocalExitChosenOnlineIsRefusedOnceTheTunnelIsDown)
{
    openApp(QStringLiteral("[]"));
    auto sharing = std::make_shared<SwitchableSharing>();
    auto dialog = open(readyServer(), sharing);
    ASSERT_TRUE(choose(window(), QStringLiteral("deployment-networkExit"), true));
    EXPECT_EQ(m_asked.back(), std::make_pair(DeploymentProtocol::vless, true)) << "the port is proposed again for the new exit";
    sharing->online = false;
    Q_EMIT sharing->changed();
    findShown(window(), QStringLiteral("deployment-sharing-offline"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    EXPECT_EQ(errorText(), QStringLiteral("The sharing tunnel is not online"));
    sharing->online = true;
    Q_EMIT sharing->changed();
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-generate")));
    const std::optional<LinkRequest> answer = answerOf(std::move(dialog));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->usesLocalNetwork);
    EXPECT_EQ(answer->port, 443);
}

TEST_F(LinkDialogTest, CancelAnswersNothing)
{
    openApp(QStringLiteral("[]"));
    auto dialog = open(readyServer(), std::make_shared<DeploymentSharingView>());
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-cancel")));
    EXPECT_FALSE(answerOf(std::move(dialog)));
}

// The link dialog's title row ends in a close button, as the app's other dialogs have it; it answers nothing.
TEST_F(LinkDialogTest, TheCloseButtonAnswersNothing)
{
    openApp(QStringLiteral("[]"));
    auto dialog = open(readyServer(), std::make_shared<DeploymentSharingView>());
    auto *close = findShown<QPushButton>(window(), QStringLiteral("deployment-link-close"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    auto *title = findShown<QLabel>(window(), QStringLiteral("deployment-link-dialog-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_GT(close->mapTo(window(), QPoint()).x(), title->mapTo(window(), QPoint()).x()) << "at the row's end";
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-link-close")));
    EXPECT_FALSE(answerOf(std::move(dialog)));
}

// The page over records in given states, with an in-memory server behind the operations.
class PageRules : public DeploymentPage {
protected:
    void open(const std::vector<DeploymentServer> &servers)
    {
        m_remote = std::make_shared<test::FakeServerState>();
        DeploymentService::Connector connector
            = [state = m_remote](DeploymentServer) -> QCoro::Task<std::unique_ptr<DeploymentConnection>> {
            co_return std::make_unique<test::FakeServerConnection>(state);
        };
        openApp(serversToStoredText(servers), connector);
    }
    std::shared_ptr<test::FakeServerState> m_remote;
};

// On a right-to-left page the protocol line starts at the right, as the description above it does, though its
// names read left to right.
TEST_F(PageRules, OnARightToLeftPageTheProtocolLineStartsAtTheRight)
{
    put(QStringLiteral("locale"), Json("ar"));
    open({});
    auto *line = test::findShown<QLabel>(window(), QStringLiteral("deployment-protocols"));
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(line->isRightToLeft());
    QCoreApplication::processEvents();
    const QImage drawn = line->grab().toImage();
    const QRgb background = drawn.pixel(0, 0);
    int inkLeft = drawn.width();
    int inkRight = -1;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (drawn.pixel(x, y) != background) {
                inkLeft = std::min(inkLeft, x);
                inkRight = std::max(inkRight, x);
            }
        }
    }
    ASSERT_GE(inkRight, 0) << "the line is drawn";
    EXPECT_GE(inkRight, drawn.width() - 4) << "it starts at the right edge";
    EXPECT_GT(inkLeft, drawn.width() / 4) << "and leaves the left free";
}

TEST_F(PageRules, ActionsFollowTheRecordsState)
{
    DeploymentServer fresh = storedServer();
    fresh.id = QStringLiteral("fresh");
    fresh.host = QStringLiteral("198.51.100.9");
    fresh.status.clear();
    DeploymentServer ready = readyServer();
    ready.pendingDeletionId = ready.links[0].linkId();
    ready.deletionStatus = QStringLiteral("failed");
    DeploymentServer other = readyServer();
    other.id = QStringLiteral("s2");
    other.host = QStringLiteral("198.51.100.10");
    other.links[1].shareUnavailable = true;
    open({ fresh, ready, other });

    EXPECT_EQ(findShown<QLabel>(window(), QStringLiteral("deployment-status-fresh"))->text(), QStringLiteral("Not deployed"));
    EXPECT_FALSE(enabled(QStringLiteral("deployment-generate-fresh")));
    EXPECT_EQ(findShown<QLabel>(window(), QStringLiteral("deployment-status-s1"))->text(), QStringLiteral("Ready"));
    EXPECT_FALSE(enabled(QStringLiteral("deployment-generate-s1"))) << "a pending deletion blocks generation";
    EXPECT_TRUE(enabled(QStringLiteral("deployment-generate-s2")));

    // A link without export information can still be renamed and deleted, and says why it cannot be shared.
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-toggle-s2")));
    const QString broken = other.links[1].linkId();
    for (const char *key : { "qr-", "copy-", "add-" }) {
        EXPECT_FALSE(enabled(QStringLiteral("deployment-") + QLatin1String(key) + broken)) << key;
    }
    EXPECT_TRUE(enabled(QStringLiteral("deployment-delete-link-") + broken));
    EXPECT_TRUE(enabled(QStringLiteral("deployment-rename-link-") + broken));
    EXPECT_TRUE(enabled(QStringLiteral("deployment-qr-") + other.links[0].linkId()));
    auto *name = findShown<OverflowTooltipText>(window(), QStringLiteral("deployment-link-name-") + broken);
    EXPECT_TRUE(name->alwaysShowTooltip());
    EXPECT_EQ(name->message().value_or(QString()),
        QStringLiteral("Export information is missing; this link can still be renamed or deleted"));

    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-toggle-s1")));
    EXPECT_FALSE(enabled(QStringLiteral("deployment-rename-link-") + ready.links[1].linkId()))
        << "no renames while a deletion is pending";
    // The pending deletion is retried at once, without a question.
    const QString pending = ready.links[0].linkId();
    EXPECT_EQ(findShown<QAbstractButton>(window(), QStringLiteral("deployment-delete-link-") + pending)->toolTip(),
        QStringLiteral("Retry link deletion"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-delete-link-") + pending));
    // This server has no deployment in memory, so the retried deletion fails there, and says so.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !currentSnackBarText(window()).isEmpty(); }, 20000));
    EXPECT_EQ(currentSnackBarText(window()), m_service->server(QStringLiteral("s1")).lastError);
    EXPECT_FALSE(m_remote->commands.isEmpty());
    EXPECT_FALSE(window()->findChild<QWidget *>(QStringLiteral("confirm-dialog")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_service->busyServerId(); }, 20000));

    // The log dialog follows the service while an operation writes to it.
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-logs-s2")));
    auto *title = findShown<QLabel>(window(), QStringLiteral("deployment-log-dialog-title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), QStringLiteral("Frankfurt · Deployment log"));
    auto *log = findShown<QPlainTextEdit>(window(), QStringLiteral("deployment-log-text"));
    ASSERT_TRUE(log);
    EXPECT_EQ(log->toPlainText(), QStringLiteral("No deployment log"));
    EXPECT_THROW(runTask(m_service->deleteLink(QStringLiteral("s2"), broken)), AppException);
    EXPECT_TRUE(log->toPlainText().contains(QStringLiteral("Connecting SSH"))) << log->toPlainText().toStdString();
    EXPECT_EQ(log->toPlainText(), m_service->server(QStringLiteral("s2")).log);
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-log-close")));
}

TEST_F(PageRules, AnUnfinishedGenerationIsRetriedWithoutTheDialog)
{
    DeploymentServer server = readyServer();
    DeploymentLink pending;
    pending.name = QStringLiteral("Half done");
    pending.uuid = QStringLiteral("8a6b4f2e-1c3d-4e5f-9a7b-0c1d2e3f4a5b");
    pending.protocol = DeploymentProtocol::ss;
    pending.port = 8388;
    server.pendingLink = pending;
    server.generationStatus = QStringLiteral("failed");
    open({ server });
    auto *generate = findShown<QAbstractButton>(window(), QStringLiteral("deployment-generate-s1"));
    ASSERT_TRUE(generate);
    EXPECT_EQ(generate->toolTip(), QStringLiteral("Retry link generation"));
    findShown<QLabel>(window(), QStringLiteral("deployment-pending-s1"));
    ASSERT_TRUE(clickWhenEnabled(window(), QStringLiteral("deployment-generate-s1")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !currentSnackBarText(window()).isEmpty(); }, 20000));
    EXPECT_FALSE(window()->findChild<QWidget *>(QStringLiteral("deployment-link-dialog")));
    EXPECT_FALSE(m_remote->commands.isEmpty()) << "the retry reached the server";
    // The card opened to show the pending link's outcome.
    findShown(window(), QStringLiteral("deployment-link-") + server.links[0].linkId());
}

} // namespace
} // namespace vesk::deployment
