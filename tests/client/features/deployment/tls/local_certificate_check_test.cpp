#include "client/features/deployment/tls/local_certificate_check.h"

#include "client/core/errors/app_exception.h"
#include "tests/support/run_task.h"
#include "tests/support/under_wine.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;
using vesk::test::runTask;

namespace {

const QString kCheckFailed = QStringLiteral(
    "Certificate check failed: verify PEM format, validity dates, TLS hostname and matching unencrypted private key.");
const QString kShape
    = QStringLiteral("Select a PEM certificate chain (up to 256 KiB) and PEM private key (up to 64 KiB)");

enum class KeyForm { pkcs8, traditional, traditionalEncrypted, pkcs8Encrypted };

struct Pair {
    QString certificate;
    QString key;
    QDateTime notAfter;
};

QString bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QString text = QString::fromUtf8(data, size);
    BIO_free(bio);
    return text;
}

// A self-signed certificate for `name`, valid from `fromDays` to `toDays` days from now.
Pair makePair(const char *name, long fromDays = -1, long toDays = 30, KeyForm form = KeyForm::pkcs8, bool rsa = false)
{
    EVP_PKEY *key = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(QDateTime::currentMSecsSinceEpoch() % 1000000));
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    const std::string alt = std::string("DNS:") + name;
    for (auto [nid, value] :
        { std::pair { NID_subject_alt_name, alt.c_str() }, std::pair { NID_basic_constraints, "critical,CA:TRUE" } }) {
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert, key, EVP_sha256());

    Pair pair;
    BIO *certBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    pair.certificate = bioText(certBio);
    BIO *keyBio = BIO_new(BIO_s_mem());
    static char passphrase[] = "secret";
    switch (form) {
    case KeyForm::pkcs8:
        PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
        break;
    case KeyForm::traditional:
        PEM_write_bio_PrivateKey_traditional(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
        break;
    case KeyForm::traditionalEncrypted:
        PEM_write_bio_PrivateKey_traditional(keyBio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase);
        break;
    case KeyForm::pkcs8Encrypted:
        PEM_write_bio_PKCS8PrivateKey(keyBio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase);
        break;
    }
    pair.key = bioText(keyBio);
    ASN1_TIME *notAfter = X509_getm_notAfter(cert);
    struct tm parts { };
    ASN1_TIME_to_tm(notAfter, &parts);
    pair.notAfter = QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
        QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pair;
}

// The check's loopback server is Qt's Schannel server on Windows, which picks its certificate with
// CertFindChainInStore: a stub in wine, so no handshake can succeed there and a failure would prove nothing.
constexpr const char *kNoTlsServerUnderWine
    = "wine's CertFindChainInStore is a stub, so Qt's Schannel backend cannot serve TLS";

QString failure(const QString &certificate, const QString &name, const QString &key)
{
    try {
        runTask(validateLocalDeploymentCertificate(certificate, name, key));
    } catch (const FormatError &error) {
        return error.message();
    }
    return QStringLiteral("<passed>");
}

} // namespace

TEST(LocalCertificateCheck, AMatchingPairPassesAndGivesItsExpiry)
{
    if (test::runningUnderWine()) {
        GTEST_SKIP() << kNoTlsServerUnderWine;
    }
    for (auto [form, rsa] : { std::pair { KeyForm::pkcs8, false }, std::pair { KeyForm::traditional, false },
             std::pair { KeyForm::traditional, true } }) {
        const Pair pair = makePair("tls.example.com", -1, 30, form, rsa);
        const auto info = runTask(
            validateLocalDeploymentCertificate(pair.certificate, QStringLiteral("  tls.example.com "), pair.key));
        EXPECT_EQ(info.expiresAt, pair.notAfter.toLocalTime());
        EXPECT_EQ(info.expiresAt.timeSpec(), Qt::LocalTime);
    }
}

TEST(LocalCertificateCheck, HandshakeFailuresShareOneMessage)
{
    if (test::runningUnderWine()) {
        GTEST_SKIP() << kNoTlsServerUnderWine;
    }
    const Pair pair = makePair("tls.example.com");
    const Pair other = makePair("tls.example.com");
    EXPECT_EQ(failure(pair.certificate, QStringLiteral("other.example.com"), pair.key), kCheckFailed);
    EXPECT_EQ(failure(pair.certificate, QStringLiteral("tls.example.com"), other.key), kCheckFailed);
    const Pair expired = makePair("tls.example.com", -30, -1);
    EXPECT_EQ(failure(expired.certificate, QStringLiteral("tls.example.com"), expired.key), kCheckFailed);
    const Pair future = makePair("tls.example.com", 2, 30);
    EXPECT_EQ(failure(future.certificate, QStringLiteral("tls.example.com"), future.key), kCheckFailed);
    // A marker line with nothing readable behind it.
    EXPECT_EQ(failure(QStringLiteral("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                  QStringLiteral("tls.example.com"), pair.key),
        kCheckFailed);
}

TEST(LocalCertificateCheck, InputChecksComeFirst)
{
    const Pair pair = makePair("tls.example.com");
    const Pair traditional = makePair("tls.example.com", -1, 30, KeyForm::traditionalEncrypted, true);
    ASSERT_TRUE(traditional.key.startsWith(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----")));
    EXPECT_EQ(failure(traditional.certificate, QStringLiteral("tls.example.com"), traditional.key),
        QStringLiteral("TLS deployment requires an unencrypted PEM private key"));
    const Pair pkcs8 = makePair("tls.example.com", -1, 30, KeyForm::pkcs8Encrypted);
    ASSERT_TRUE(pkcs8.key.startsWith(QStringLiteral("-----BEGIN ENCRYPTED PRIVATE KEY-----")));
    EXPECT_EQ(failure(pkcs8.certificate, QStringLiteral("tls.example.com"), pkcs8.key), kShape);

    QString oversized = pair.certificate;
    oversized += QString(262145 - oversized.size(), QLatin1Char('\n'));
    EXPECT_EQ(failure(oversized, QStringLiteral("tls.example.com"), pair.key), kShape);
    EXPECT_EQ(failure(pair.key, QStringLiteral("tls.example.com"), pair.key), kShape);
    EXPECT_EQ(failure(pair.certificate, QStringLiteral("tls.example.com"), pair.certificate), kShape);
    EXPECT_EQ(
        failure(pair.certificate, QStringLiteral("   "), pair.key), QStringLiteral("Enter the TLS hostname first"));
}
