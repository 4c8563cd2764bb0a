/*
 * Turns executable paths into PNG files on disk, with the disk itself as the record of what has
 * been made. iconsFor drops paths that are not files, removes duplicates by key, derives the icon
 * names, sends the absent ones to the extractor in one call and then looks at the disk again to
 * see what exists. Both attachIcons overloads collect the paths of a list, await that lookup and
 * find their results through key(), so the map and the search must use the same keying. iconsFor
 * lets errors through, while attachIcons turns them into missing icons.
 */
#include "client/features/process_rules/scanner/process_icon_cache.h"

#include "client/core/errors/app_exception.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <set>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

QString defaultProcessIconFolder()
{
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    const QString base = !localAppData.isEmpty()
        ? localAppData
        : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir(base).filePath(u"Vesk/process_icons_v2"_s);
}

QString processIconFileName(const QString &key, qint64 modifiedMicros, qint64 size)
{
    // Time and size are part of the hashed text, so a changed executable gets another name and its
    // old icon is no longer found.
    const QByteArray identity = (key + u'|' + QString::number(modifiedMicros) + u'|' + QString::number(size)).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex()) + u".png"_s;
}

ProcessIconCache::ProcessIconCache(QString folder, IconExtractor extractor, PathCase pathCase)
    : m_folder(std::move(folder))
    , m_extractor(std::move(extractor))
    , m_pathCase(pathCase)
{ }

QString ProcessIconCache::key(const QString &path) const
{
    const QString trimmed = path.trimmed();
    return m_pathCase == PathCase::insensitive ? trimmed.toLower() : trimmed;
}

QCoro::Task<std::map<QString, QString>> ProcessIconCache::iconsFor(QStringList paths)
{
    if (!QDir().mkpath(m_folder)) {
        throw StateError(u"Cannot create the icon cache folder"_s);
    }
    const QDir folder(m_folder);
    // The vector keeps the order of the input and the set only detects repeats. With
    // case-insensitive paths, "C:\A\x.exe" and "c:\a\X.EXE" share one key, and the first spelling
    // is the one passed to the extractor.
    std::vector<std::pair<QString, QString>> recorded; // key, first spelling
    std::set<QString> keys;
    for (const QString &path : paths) {
        const QString trimmed = path.trimmed();
        if (trimmed.isEmpty() || !QFileInfo(trimmed).isFile()) {
            continue;
        }
        const QString pathKey = key(trimmed);
        if (keys.insert(pathKey).second) {
            recorded.emplace_back(pathKey, trimmed);
        }
    }
    std::vector<std::pair<QString, QString>> icons; // key, icon path
    std::vector<IconJob> batch;
    for (const auto &[key, source] : recorded) {
        const QFileInfo info(source);
        if (!info.exists()) {
            continue; // gone since the test: skipped
        }
        // Whole milliseconds scaled up, so the last three digits are always 0.
        const qint64 micros = info.lastModified().toMSecsSinceEpoch() * 1000;
        const QString icon = folder.filePath(processIconFileName(key, micros, info.size()));
        icons.emplace_back(key, icon);
        const QFileInfo iconInfo(icon);
        // An empty file counts as missing, so an icon left at zero bytes is requested again on the
        // next call.
        if (!iconInfo.exists() || iconInfo.size() == 0) {
            batch.push_back({ source, icon });
        }
    }
    if (!batch.empty()) {
        auto extracting = m_extractor(std::move(batch));
        co_await std::move(extracting);
    }
    std::map<QString, QString> result;
    for (const auto &[key, icon] : icons) {
        // A new QFileInfo is needed because the earlier one may hold cached facts from before the
        // extraction. Jobs the extractor skipped drop out here.
        const QFileInfo iconInfo(icon);
        if (iconInfo.exists() && iconInfo.size() > 0) {
            result.emplace(key, icon);
        }
    }
    co_return result;
}

// The list is held by reference across the await, so the caller must keep it alive and unchanged
// until the task ends.
QCoro::Task<> ProcessIconCache::attachIcons(std::vector<RunningProcess> &processes)
{
    try {
        QStringList paths;
        for (const RunningProcess &process : processes) {
            paths.append(process.executablePath);
        }
        auto lookup = iconsFor(paths);
        const std::map<QString, QString> icons = co_await std::move(lookup);
        for (RunningProcess &process : processes) {
            const auto found = icons.find(key(process.executablePath));
            process.iconPath = found != icons.end() ? found->second : QString();
        }
    } catch (const std::exception &) {
        for (RunningProcess &process : processes) {
            process.iconPath.clear();
        }
    }
}

QCoro::Task<> ProcessIconCache::attachIcons(std::vector<InstalledApp> &apps)
{
    if (apps.empty()) {
        co_return;
    }
    try {
        QStringList paths;
        for (const InstalledApp &app : apps) {
            paths.append(app.executablePath);
        }
        auto lookup = iconsFor(paths);
        const std::map<QString, QString> icons = co_await std::move(lookup);
        for (InstalledApp &app : apps) {
            const auto found = icons.find(key(app.executablePath));
            // A program without a found icon keeps the iconPath it came with, unlike the overload
            // for running processes, which overwrites it with "".
            if (found != icons.end()) {
                app.iconPath = found->second;
            }
        }
    } catch (const std::exception &) {
        for (InstalledApp &app : apps) {
            app.iconPath.reset();
        }
    }
}

} // namespace vesk
