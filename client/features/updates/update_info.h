#pragma once

#include "client/shared/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace vesk {

// The kind of package a build is installed from; it decides what the update check asks for and how the
// downloaded package is installed.
enum class PackageFormat { windowsExe, linuxDeb, linuxRpm, linuxAppImage };

// "exe", "deb", "rpm", "appimage": the query value and the package's file extension.
QString packageFormatText(PackageFormat format);
// "EXE", "DEB", "RPM", "AppImage": shown to the user.
QString packageFormatLabel(PackageFormat format);
// The "platform" value of the update check.
QString packageFormatPlatform(PackageFormat format);

// One answer of the update check. Whether there is an update is the server's decision: the client never
// compares version numbers.
struct UpdateInfo {
    bool hasUpdate = false;
    QString latestVersion;
    QString currentVersion;
    bool forceUpdate = false;
    QString downloadUrl;
    qint64 sizeBytes = 0; // 0: not given
    QString sha256;
    QString releaseNotes;
    std::optional<QDateTime> releasedAt;
    PackageFormat format = PackageFormat::windowsExe;

    bool operator==(const UpdateInfo &) const = default;

    // Reads the check's "data" object. A listed key of another type than expected is a TypeError.
    static UpdateInfo fromJson(const Json &json, const QString &currentVersion, PackageFormat format);
    // "512 B", "1.5 KB", "12.3 MB".
    QString sizeLabel() const;
    // "<latest version>|<download URL>|<SHA-256>": two infos with the same identity are the same task.
    QString identity() const;
};

// A byte count as the update views show it: below 1024 "<n> B", from 1 MiB on "<n/1048576> MB" with one
// decimal, otherwise "<n/1024> KB" with one decimal.
QString updateByteLabel(qint64 bytes);

} // namespace vesk
