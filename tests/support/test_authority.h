#pragma once

#include <QByteArray>

namespace vesk::test {

// Makes this process trust the certificate authority in `pem` (a test's own, made for its loopback
// servers): it joins the CA list of Qt's default TLS configuration, which every connection the app makes
// starts from.
//
// Under wine that list alone does not reach Qt's Schannel backend: the backend hands it to
// PFXImportCertStore, which wine refuses for a PFX without a private key, so the chain to the test's
// authority cannot be built ("The issuer certificate could not be found"). There the authority is also
// put into the user's intermediate-authority store ("CA"), where chain building finds the issuer; whether
// the root is trusted is still decided by Qt's list, as on Windows.
void trustTestAuthority(const QByteArray &pem);

} // namespace vesk::test
