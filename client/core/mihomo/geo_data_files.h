#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace vesk {

// The rule-data files the core reads from its working folder, and the sizes below which a copy is unusable.
inline constexpr const char *kGeoIpFile = "GeoIP.dat";
inline constexpr const char *kGeoSiteFile = "GeoSite.dat";
inline constexpr const char *kCountryDatabaseFile = "Country.mmdb";
inline constexpr qint64 kMinimumRuleDataSize = 1048576;

// The core's working folder: "mihomo" in the application-support folder.
QString mihomoDataFolder();

// Folders with the copies shipped among the app's assets, in the order they are tried: "data/assets/mihomo"
// beside the running program, then "assets/mihomo" below the current folder.
QStringList mihomoAssetFolders();

// Creates `folder` with its parents and copies every rule-data file that is missing or shorter than its
// minimum (1 MiB for the two ".dat" files, 1 byte for "Country.mmdb") from the first asset folder that has
// it. A file no asset folder has is left as it is. The copying runs off the event loop. Fails with
// StateError when the folder cannot be made or a copy fails.
QCoro::Task<> ensureBundledMihomoData(QString folder, QStringList assetFolders = mihomoAssetFolders());

} // namespace vesk
