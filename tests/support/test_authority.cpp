/*
 * Adds a test's PEM certificates to Qt's default TLS configuration and, under wine, to a Windows
 * certificate store as well. Connections that start from the default configuration later see the
 * change, so this has to run before they are set up.
 */
#include "tests/support/test_authority.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace vesk::test {

namespace {

#ifdef _WIN32
bool runningUnderWine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void addToIntermediateStore(const QSslCertificate &authority)
{
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"CA");
    if (!store) {
        return;
    }
    // Replacing an existing entry lets repeated runs add the same certificate without an error.
    const QByteArray der = authority.toDer();
    ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.constData()),
        DWORD(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    ::CertCloseStore(store, 0);
}
#endif

} // namespace

void trustTestAuthority(const QByteArray &pem)
{
    const QList<QSslCertificate> added = QSslCertificate::fromData(pem, QSsl::Pem);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The present authorities are extended, not replaced, so whatever was trusted before stays
    // trusted.
    QList<QSslCertificate> authorities = config.caCertificates();
    authorities += added;
    config.setCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(config);
#ifdef _WIN32
    if (runningUnderWine()) {
        for (const QSslCertificate &authority : added) {
            addToIntermediateStore(authority);
        }
    }
#endif
}

} // namespace vesk::test
