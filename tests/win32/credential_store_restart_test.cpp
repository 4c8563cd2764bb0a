// The app's credential store on Windows, for real (the Credential Manager under wine): a mebibyte and the record
// of ten servers with 4096-bit RSA keys, written by one run of this program and read back by a second run.
#include "client/core/storage/file_credential_store.h"
#include "client/core/storage/windows_credentials.h"
#include "client/features/deployment/models/deployment_records.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <iostream>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// "<service>\n<folder>\n<digest of the mebibyte>\n<digest of the servers>" from the first run to the second.
constexpr const char *kHandOver = "VESK_CREDENTIAL_SECOND_RUN";
const QString kMebibyteKey = u"vesk_test_mebibyte"_s;

std::shared_ptr<CredentialStore> storeOf(const QString &service, const QString &folder)
{
    return std::make_shared<FileCredentialStore>(service, folder, std::make_unique<CredentialManagerKeyHolder>(service));
}

QString rsaPrivateKeyPem()
{
    EVP_PKEY *key = EVP_RSA_gen(4096);
    BIO *memory = BIO_new(BIO_s_mem());
    QString pem;
    if (key && memory && PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *data = nullptr;
        const long size = BIO_get_mem_data(memory, &data);
        pem = QString::fromLatin1(data, size);
    }
    BIO_free(memory);
    EVP_PKEY_free(key);
    return pem;
}

QString tenServers()
{
    std::vector<deployment::DeploymentServer> servers;
    for (int index = 0; index < 10; ++index) {
        deployment::DeploymentServer server;
        server.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        server.name = u"Server %1 · 家里"_s.arg(index);
        server.host = u"203.0.113.%1"_s.arg(10 + index);
        server.username = u"root"_s;
        server.authMethod = deployment::DeploymentAuthMethod::privateKey;
        server.sshPrivateKey = rsaPrivateKeyPem();
        server.sshKeyPassphrase = u"correct horse battery staple"_s;
        server.fingerprint = u"SHA256:"_s + QString(43, u'q');
        server.privateKey = QString(43, u'P') + u"="_s;
        server.publicKey = QString(43, u'K') + u"="_s;
        server.shortId = u"0123456789abcdef"_s;
        server.status = u"ready"_s;
        for (int line = 0; line < 40; ++line) {
            server.log += u"[%1] step %2: installing and checking the server's configuration\n"_s.arg(index).arg(line);
        }
        for (const auto protocol : { deployment::DeploymentProtocol::vless, deployment::DeploymentProtocol::vlessTls,
                 deployment::DeploymentProtocol::vmess }) {
            deployment::DeploymentLink link;
            link.name = u"link %1"_s.arg(server.links.size() + 1);
            link.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            link.protocol = protocol;
            link.port = 20000 + qint64(server.links.size());
            server.links.push_back(link);
        }
        servers.push_back(server);
    }
    return deployment::serversToStoredText(servers);
}

QString mebibyte()
{
    QString value;
    for (qsizetype line = 0, bytes = 0; bytes < 1024 * 1024; ++line) {
        const QString text = u"%1 · 网络共享 · {\"server\":\"203.0.113.9\",\"port\":%2}\n"_s.arg(line).arg(line % 65536);
        value += text;
        bytes += text.toUtf8().size();
    }
    return value;
}

QString digest(const QString &value)
{
    return QString::fromLatin1(QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256).toHex());
}

TEST(CredentialStoreAcrossRuns, AMebibyteAndTenServersSurviveARestart)
{
    if (qEnvironmentVariableIsSet(kHandOver)) {
        GTEST_SKIP() << "The second run reads back only.";
    }
    const QString service = u"vesk-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString big = mebibyte();
    const QString servers = tenServers();
    ASSERT_EQ(deployment::serversFromStoredText(servers).size(), 10u);
    {
        SecureStorage storage(storeOf(service, folder.path()));
        auto store = storeOf(service, folder.path());
        runTask(storage.writeDeployments(servers));
        runTask(store->write(kMebibyteKey, big));
    }

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kHandOver),
        QStringList { service, folder.path(), digest(big), digest(servers) }.join(u'\n'));
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QCoreApplication::applicationFilePath(),
        { u"--gtest_filter=CredentialStoreAcrossRuns.ReadBackInASecondRun"_s });
    ASSERT_TRUE(second.waitForFinished(300000)) << "the second run did not end";
    const QString output = QString::fromLocal8Bit(second.readAll());
    EXPECT_EQ(second.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(u"[  PASSED  ] 1 test"_s)) << output.toStdString();
    EXPECT_FALSE(output.contains(u"SKIPPED"_s)) << output.toStdString();
    std::cout << "credential store: " << big.toUtf8().size() << " bytes and ten servers with 4096-bit RSA keys ("
              << servers.toUtf8().size() << " bytes) written, read back equal by a second run\n";

    storage::windows::deleteGenericCredential(credentialKeyTarget(service).toStdString());
}

TEST(CredentialStoreAcrossRuns, ReadBackInASecondRun)
{
    if (!qEnvironmentVariableIsSet(kHandOver)) {
        GTEST_SKIP() << "Started by AMebibyteAndTenServersSurviveARestart as its second run.";
    }
    const QStringList handOver = qEnvironmentVariable(kHandOver).split(u'\n');
    ASSERT_EQ(handOver.size(), 4);
    auto store = storeOf(handOver[0], handOver[1]);
    const std::optional<QString> big = runTask(store->read(kMebibyteKey));
    ASSERT_TRUE(big);
    EXPECT_EQ(digest(*big), handOver[2]);
    const std::optional<QString> servers = runTask(SecureStorage(store).readDeployments());
    ASSERT_TRUE(servers);
    EXPECT_EQ(digest(*servers), handOver[3]);
    const auto records = deployment::serversFromStoredText(*servers);
    ASSERT_EQ(records.size(), 10u);
    for (const auto &server : records) {
        EXPECT_TRUE(server.sshPrivateKey.startsWith(u"-----BEGIN PRIVATE KEY-----"_s));
        EXPECT_EQ(server.links.size(), 3u);
    }
}

} // namespace
} // namespace vesk
