#include "tools/standin-api/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace standin {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char *what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key newKey()
{
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation failed");
    return key;
}

// The authority signs with RSA: wine's certificate chain check fails now and then on ECDSA signatures (one
// handshake of several dozen said "The signature of the certificate is invalid" for a sound chain).
Key newAuthorityKey()
{
    Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
    check(key != nullptr, "key generation failed");
    return key;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, long serial, bool ca)
{
    Cert cert(X509_new(), X509_free);
    check(cert != nullptr, "allocation");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing failed");
    return cert;
}

void writeFile(const std::string &path, const std::function<bool(FILE *)> &write)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "cannot write a file");
    const bool ok = write(file);
    std::fclose(file);
    check(ok, "cannot write a file");
}

} // namespace

void writeTestCertificates(const std::string &dir)
{
    // A name and serials of their own per run: a process that trusts the authorities of several runs
    // must never pick another run's authority by name.
    unsigned char random[8];
    check(RAND_bytes(random, sizeof random) == 1, "random source failed");
    char name[64];
    std::snprintf(name, sizeof name, "Vesk stand-in test CA %02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
        random[3], random[4], random[5]);
    const long serial = (long(random[6]) << 8 | random[7]) * 4 + 1;
    Key caKey = newAuthorityKey();
    Cert ca = makeCert(caKey.get(), name, nullptr, nullptr, serial, true);
    Key serverKey = newKey();
    Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), serial + 1, false);
    writeFile(dir + "/ca.pem", [&](FILE *f) { return PEM_write_X509(f, ca.get()) == 1; });
    // The server presents its whole chain, the authority included: Qt's Schannel backend builds the chain
    // from what the server sent and the trusted list it hands to PFXImportCertStore, which wine refuses for
    // a list without a private key. With the authority sent, the chain is whole there too, and whether its
    // root is trusted is still decided by that list.
    writeFile(dir + "/server.pem",
        [&](FILE *f) { return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1; });
    writeFile(dir + "/server-key.pem",
        [&](FILE *f) { return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

} // namespace standin
