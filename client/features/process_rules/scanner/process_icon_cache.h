#pragma once

#include "client/features/process_rules/scanner/process_scanner.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <vector>

namespace vesk {

// One icon to make: from the executable `source` into the PNG file `target`.
struct IconJob {
    QString source;
    QString target;
};

// Makes the icons of a batch; an icon it cannot make is simply not written. Fails only as a whole.
using IconExtractor = std::function<QCoro::Task<>(std::vector<IconJob> jobs)>;

// "<LOCALAPPDATA>/Vesk/process_icons_v2"; without that variable the user's cache folder (never a folder
// other users can write to).
QString defaultProcessIconFolder();

// The icon file name of an executable state: SHA-1 of "<key>|<modified µs>|<size>" in lower-case hex, ".png".
QString processIconFileName(const QString &key, qint64 modifiedMicros, qint64 size);

// PNG icons of executables, one file per executable state (replaced or updated executables get a new file),
// made in one batch per call for those not yet cached. No index and no expiry. Event-loop thread only.
class ProcessIconCache {
public:
    // `caseInsensitivePaths`: the platform's paths name one file whatever their case (Windows), so they
    // are keyed lower-cased; elsewhere the case is part of the name and is kept.
    enum class PathCase { sensitive, insensitive };
    ProcessIconCache(QString folder, IconExtractor extractor, PathCase pathCase);

    // Trimmed path (lower-cased when paths are case-insensitive) → PNG path, for the paths that name an existing file whose icon exists and
    // is not empty after the call. Fails when the folder cannot be made or the batch fails as a whole.
    QCoro::Task<std::map<QString, QString>> iconsFor(QStringList paths);

    // Gives each listed program the icon of its executable. Failures leave the lists without icons: a scan
    // never fails because of its icons.
    QCoro::Task<> attachIcons(std::vector<RunningProcess> &processes);
    QCoro::Task<> attachIcons(std::vector<InstalledApp> &apps);

private:
    QString key(const QString &path) const;

    QString m_folder;
    IconExtractor m_extractor;
    PathCase m_pathCase;
};

} // namespace vesk
