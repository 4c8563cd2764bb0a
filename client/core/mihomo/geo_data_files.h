#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace vesk {

// The rule-data files the core reads from its working folder, the size below which a copy is unusable, and the
// size above which a file is taken for no rule data (the published files are tens of megabytes).
inline constexpr const char *kGeoIpFile = "GeoIP.dat";
inline constexpr const char *kGeoSiteFile = "GeoSite.dat";
inline constexpr const char *kCountryDatabaseFile = "Country.mmdb";
inline constexpr qint64 kMinimumRuleDataSize = 1048576;
inline constexpr qint64 kMaximumRuleDataSize = 128LL * 1024 * 1024;

// The core's working folder: "mihomo" in the application-support folder.
QString mihomoDataFolder();

// Folders with the copies shipped among the app's assets, in the order they are tried: "data/assets/mihomo"
// beside the running program, then "assets/mihomo" below the current folder.
QStringList mihomoAssetFolders();

// Creates `folder` with its parents and copies every rule-data file that is missing or shorter than its
// minimum (1 MiB for the two ".dat" files, 1 byte for "Country.mmdb") from the first asset folder that has
// it, as a whole-file write: the file is the old one or the whole copy, never a part. A file no asset folder
// has is left as it is. The copying runs off the event loop. Fails with StateError when the folder cannot be
// made, a shipped copy cannot be read or is larger than kMaximumRuleDataSize, or a copy fails; the file is
// then as it was.
QCoro::Task<> ensureBundledMihomoData(QString folder, QStringList assetFolders = mihomoAssetFolders());

} // namespace vesk
