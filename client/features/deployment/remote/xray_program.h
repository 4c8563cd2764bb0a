#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the system relies on of the outside Xray core program, on this computer and on a server.
// Pure; any thread.
namespace vesk::deployment::xray {

// On this computer: shipped beside the app, started with its configuration on standard input.
inline constexpr const char *kLocalExecutable = "vesk-share.exe";
inline QStringList localArguments()
{
    return { QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("stdin:") };
}

// On a server: the executable (PATH, else this path), its systemd unit and its configuration.
inline constexpr const char *kServerExecutable = "/usr/local/bin/xray";
inline constexpr const char *kServerUnit = "xray";
inline constexpr const char *kServerConfig = "/usr/local/etc/xray/config.json";

// Network sharing needs the VLESS reverse feature of this release or later.
struct XrayVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(const XrayVersion &) const = default;
};
inline constexpr XrayVersion kReverseSharingVersion { 26, 3, 27 };

// "Xray 26.3.27 (...)" → 26.3.27; none when the text carries no such version.
std::optional<XrayVersion> parseXrayVersion(const QString &output);

// The key pair printed by "xray x25519": the private key from the line whose label contains
// "private", the public key from the line whose label contains "public" or begins with "password"
// (labels compared without regard to case).
struct X25519KeyPair {
    QString privateKey;
    QString publicKey;
};
std::optional<X25519KeyPair> parseX25519Output(const QString &output);

} // namespace vesk::deployment::xray
