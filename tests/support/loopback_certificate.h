#pragma once

// A self-signed certificate for "127.0.0.1" and its key, made in-process with OpenSSL (no `openssl` program is
// needed, so it works the same in the Windows build), for loopback HTTPS servers of tests. Clients trust it by
// taking the certificate itself as an extra authority.

#include <QFile>
#include <QString>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

// Writes a self-signed certificate for `commonName` with `extensions` (PEM) to `certificatePath` and its P-256
// private key (PEM) to `keyPath`, the paths in the system's encoding; the key's public part as DER (what a pin is
// taken of) into `publicKeyDer` when given. False on failure.
inline bool writeSelfSignedCertificate(const std::string &certificatePath, const std::string &keyPath,
    const std::string &commonName, const std::vector<std::pair<int, std::string>> &extensions,
    std::vector<unsigned char> *publicKeyDer = nullptr)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        return false;
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
        long(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto &[nid, value] : extensions) {
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension) {
            return false;
        }
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return false;
    }
    FILE *file = std::fopen(certificatePath.c_str(), "wb");
    if (!file) {
        return false;
    }
    bool written = PEM_write_X509(file, cert.get()) == 1;
    written = std::fclose(file) == 0 && written;
    file = std::fopen(keyPath.c_str(), "wb");
    if (!file) {
        return false;
    }
    written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 && written;
    written = std::fclose(file) == 0 && written;
    if (publicKeyDer) {
        unsigned char *der = nullptr;
        const int length = i2d_PUBKEY(key.get(), &der);
        if (length <= 0) {
            return false;
        }
        publicKeyDer->assign(der, der + length);
        OPENSSL_free(der);
    }
    return written;
}

// The certificate for "127.0.0.1" of the loopback servers, its own authority.
inline bool writeLoopbackCertificate(const QString &certificatePath, const QString &keyPath)
{
    return writeSelfSignedCertificate(QFile::encodeName(certificatePath).toStdString(),
        QFile::encodeName(keyPath).toStdString(), "127.0.0.1",
        { { NID_subject_alt_name, "IP:127.0.0.1" }, { NID_basic_constraints, "critical,CA:TRUE" },
            { NID_subject_key_identifier, "hash" } });
}

} // namespace vesk::test
