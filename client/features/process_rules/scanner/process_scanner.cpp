/*
 * Converts installed applications to and from JSON and derives the comparison keys for process
 * names and executable paths. fromJson reads its texts through optionalText, which separates
 * absent from wrongly typed fields. executablePathKey first decides between Windows and POSIX
 * rules, then lets normalizeSegments do the work with the matching separator. The functions share
 * no changing state and can be called in any order.
 */
#include "client/features/process_rules/scanner/process_scanner.h"

#include "client/core/errors/app_exception.h"

#include <QDir>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

std::optional<QString> optionalText(const Json &map, const char *key)
{
    const auto found = map.find(key);
    if (found == map.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        throw TypeError(u"Installed application field \"%1\" is not text"_s.arg(QString::fromLatin1(key)));
    }
    return fromUtf8(found->get<std::string>());
}

// Resolves "." and ".." and collapses repeated separators; keeps a leading root or drive.
QString normalizeSegments(const QString &path, QChar separator)
{
    // Splitting drops empty parts, so the leading separator has to be remembered here and put back
    // at the end.
    const bool rooted = path.startsWith(separator);
    QStringList kept;
    const QStringList parts = path.split(separator, Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == u"."_s) {
            continue;
        }
        if (part == u".."_s) {
            // A drive ("C:") is never climbed above.
            if (!kept.isEmpty() && kept.last() != u".."_s && !(kept.size() == 1 && kept.first().endsWith(u':'))) {
                kept.removeLast();
                continue;
            }
            // At a root or drive there is nothing above, so ".." vanishes: "/../a" gives "/a" and
            // "C:\..\a" gives "C:\a". In a relative path it is kept, so "../a" stays "../a".
            if (rooted || (!kept.isEmpty() && kept.first().endsWith(u':'))) {
                continue;
            }
        }
        kept.append(part);
    }
    return (rooted ? QString(separator) : QString()) + kept.join(separator);
}

} // namespace

Json InstalledApp::toJson() const
{
    Json map = Json::object();
    map["name"] = toUtf8(name);
    map["exec_path"] = toUtf8(executablePath);
    map["process_name"] = toUtf8(processName);
    // The key is left out when there is no icon, and fromJson reads its absence back as nullopt.
    if (iconPath) {
        map["icon_path"] = toUtf8(*iconPath);
    }
    map["publisher"] = toUtf8(publisher);
    return map;
}

InstalledApp InstalledApp::fromJson(const Json &map)
{
    if (!map.is_object()) {
        throw TypeError(u"Installed application is not a map"_s);
    }
    InstalledApp app;
    app.name = optionalText(map, "name").value_or(QString());
    app.executablePath = optionalText(map, "exec_path").value_or(QString());
    app.processName = optionalText(map, "process_name").value_or(QString());
    app.iconPath = map.contains("icon_path") ? optionalText(map, "icon_path") : std::nullopt;
    app.publisher = optionalText(map, "publisher").value_or(QString());
    return app;
}

QString processNameKey(const QString &name)
{
    return name.trimmed().toLower();
}

QString executablePathKey(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    static const QRegularExpression drive(u"^[A-Za-z]:"_s);
    // A drive letter marks a Windows path even when it is written with forward slashes:
    // "C:/Tools/../App/X.EXE" becomes "c:\app\x.exe".
    if (!trimmed.contains(u'\\') && !drive.match(trimmed).hasMatch()) {
        return normalizeSegments(trimmed, u'/');
    }
    QString windows = trimmed;
    windows.replace(u'/', u'\\');
    const bool unc = windows.startsWith(u"\\\\"_s);
    QString normalized = normalizeSegments(windows, u'\\');
    if (unc) {
        // normalizeSegments restores a single leading separator, so a UNC path needs the second
        // one added: "\\srv\share" comes back as "\srv\share" before this.
        normalized.prepend(u'\\');
    }
    return normalized.toLower();
}

QString executableFileName(const QString &path)
{
    QString text = path.trimmed();
    text.replace(u'\\', u'/');
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole text.
    return text.mid(text.lastIndexOf(u'/') + 1);
}

} // namespace vesk
