#pragma once

// A self-signed certificate for "127.0.0.1" and its key, made in-process with OpenSSL (no `openssl` program is
// needed, so it works the same in the Windows build), for loopback HTTPS servers of tests. Clients trust it by
// taking the certificate itself as an extra authority.

#include <QFile>
#include <QString>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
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

// Whether both halves of a certificate's ECDSA signature take 32 bytes, neither with its top bit set: DER
// writes such halves at one length. Under wine the system's certificate check refused about one of these
// certificates in thirty as badly signed ("The signature of the certificate is invalid"); halves of another
// length are the likeliest cause, since the check takes them apart itself. Giving every certificate halves of
// this one length took those refusals away.
inline bool hasEvenSignatureHalves(const X509 *cert)
{
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (!signature) {
        return false;
    }
    const unsigned char *bytes = signature->data;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> halves(
        d2i_ECDSA_SIG(nullptr, &bytes, signature->length), ECDSA_SIG_free);
    if (!halves) {
        return false;
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(halves.get(), &r, &s);
    const auto even = [](const BIGNUM *half) { return BN_num_bits(half) > 248 && BN_num_bits(half) < 256; };
    return even(r) && even(s);
}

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
    // Each signing draws a new nonce; about one in four gives halves of the one length.
    for (int signing = 0;; ++signing) {
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
            return false;
        }
        if (hasEvenSignatureHalves(cert.get()) || signing == 100) {
            break;
        }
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
