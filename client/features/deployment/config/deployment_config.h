#pragma once

#include "client/features/deployment/models/deployment_records.h"
#include "client/shared/json.h"

#include <QString>

#include <optional>
#include <vector>

// The Xray configuration file of a deployed server: a fresh build for a record, adding or removing one
// link's account without disturbing anything else, the metadata object "vesk" kept in the same file,
// and the readers that recognise an inbound's kind and accounts. Pure; any thread. Texts are compact
// JSON whose objects keep their key order.
namespace vesk::deployment {

inline constexpr const char *kMainInboundTag = "quorvel-vless-reality";
inline constexpr const char *kMetadataKey = "vesk";
inline constexpr const char *kServerCertificateFile = "/usr/local/etc/xray/vesk-tls/current/cert.pem";
inline constexpr const char *kServerKeyFile = "/usr/local/etc/xray/vesk-tls/current/key.pem";

// Keys the configuration needs beyond the record. A WireGuard listener has an X25519 key pair of its
// own (never the REALITY one); a new WireGuard listener takes `wireGuardSecretKey` (the core's
// base64url text). Existing listeners keep theirs.
struct DeploymentBuildKeys {
    QString wireGuardSecretKey;
};

// A fresh configuration for the record's links. StateError "Reality keys have not been generated"
// without a REALITY private key or short id; StateError "WireGuard server key has not been generated"
// when a WireGuard listener is needed and no key was given.
QString buildDeploymentConfig(const DeploymentServer &server, const DeploymentBuildKeys &keys = {});
// The main inbound and the extra inbounds of a fresh build (what buildDeploymentConfig puts under "inbounds").
Json buildDeploymentInbounds(const DeploymentServer &server, const DeploymentBuildKeys &keys = {});
// The configuration with the link's account added; the input text unchanged when the account exists.
QString addDeploymentLinkToConfig(const QString &configText, const DeploymentServer &server, const DeploymentLink &link,
    const DeploymentBuildKeys &keys = {});
QString removeDeploymentLinkFromConfig(
    const QString &configText, const DeploymentServer &server, const DeploymentLink &link);
// Sets "vesk" in a decoded configuration. Links are written complete, WireGuard client private keys
// included, so that links read back elsewhere can be exported. TypeError when "vesk" is not an object.
void writeDeploymentMetadata(Json &config, const DeploymentServer &server, const std::vector<DeploymentLink> &links);
// FormatError "Unable to read the remote Xray configuration" unless a JSON object with an "inbounds" list.
Json decodeDeploymentConfig(const QString &text);
// As decodeDeploymentConfig, but an object with neither "inbounds" nor our metadata (the empty file a
// fresh installer leaves) reads as a configuration with an empty "inbounds" list.
Json decodeDeploymentConfigOrEmpty(const QString &text);
QString encodeDeploymentConfig(const Json &config);

// X25519 public key of a base64url private key (padding optional, exactly 32 bytes), base64url without
// padding. FormatError "Invalid remote X25519 key".
QString deploymentPublicKey(const QString &privateKey);
// base64url (padding optional) to standard base64 with padding.
QString base64UrlToStandard(const QString &text);
// Standard base64 to base64url without padding.
QString base64StandardToUrl(const QString &text);

std::optional<DeploymentProtocol> deploymentInboundProtocol(const Json &inbound);
bool deploymentInboundSupported(const Json &inbound, DeploymentProtocol kind);
std::vector<Json> deploymentInboundAccounts(const Json &inbound, DeploymentProtocol kind);
QString deploymentAccountCredential(const Json &account, DeploymentProtocol kind);
// Lower-case hex SHA-256 of the DER bytes of the first certificate of a PEM text; "" when none decodes.
QString certificateFingerprintOfPem(const QString &pem);

namespace detail {
// A copy of an object; anything else gives an empty object.
Json objectOf(const Json &value);
// The value under key of an object, or null.
Json memberOf(const Json &object, const char *key);
// The text form of a JSON value the way the server files compare ports and tags ("" for null).
QString textOf(const Json &value);
std::optional<qint64> portOf(const Json &value);
} // namespace detail

} // namespace vesk::deployment
