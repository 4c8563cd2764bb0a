/*
 * Lists running programs from the proc tree and installed ones from desktop files, and gives both
 * their icons through one shared ProcessIconCache. Desktop files serve two ends: scanInstalled
 * lists their entries, and the render callback set up in the constructor looks up icon names in
 * them. No entry list is kept between calls; each use reads the folders again. Both scans fill a
 * local vector, await attachIcons on it and sort last.
 */
#include "client/features/process_rules/scanner/linux_process_scanner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

constexpr int kIconSize = 48;

// Exec's program: the first word, unquoted; field codes ("%U") never start it.
QString execProgram(const QString &exec)
{
    const QString trimmed = exec.trimmed();
    if (trimmed.startsWith(u'"')) {
        const qsizetype end = trimmed.indexOf(u'"', 1);
        return end < 0 ? trimmed.mid(1) : trimmed.mid(1, end - 1);
    }
    return trimmed.section(u' ', 0, 0);
}

// An empty result means no usable program, and parseDesktopEntry then drops the entry. An absolute
// path has to name an existing file, a bare name is searched in PATH, and a relative path with a
// slash is refused, as there is no folder to resolve it against.
QString resolveProgram(const QString &program)
{
    if (program.isEmpty()) {
        return {};
    }
    if (QDir::isAbsolutePath(program)) {
        return QFileInfo(program).isFile() ? QDir::cleanPath(program) : QString();
    }
    if (program.contains(u'/')) {
        return {};
    }
    return QStandardPaths::findExecutable(program);
}

// Draws the named icon (a full path, or a theme name) into a PNG of kIconSize pixels; false when none.
bool renderIcon(const QString &icon, const QString &target)
{
    QImage image;
    if (QDir::isAbsolutePath(icon)) {
        QIcon file(icon);
        image = file.pixmap(kIconSize, kIconSize).toImage();
    } else if (!icon.isEmpty()) {
        QIcon themed = QIcon::fromTheme(icon);
        if (themed.isNull()) {
            for (const QString &extension : { u".png"_s, u".svg"_s, u".xpm"_s }) {
                const QString candidate = u"/usr/share/pixmaps/"_s + icon + extension;
                if (QFileInfo::exists(candidate)) {
                    themed = QIcon(candidate);
                    break;
                }
            }
        }
        if (!themed.isNull()) {
            image = themed.pixmap(kIconSize, kIconSize).toImage();
        }
    }
    if (image.isNull()) {
        return false;
    }
    // pixmap may return less than the size asked for, so the image is stretched onto a canvas of
    // fixed size; the PNG then measures 48 by 48 whatever the source gave.
    QImage sized(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    sized.fill(Qt::transparent);
    {
        // The block ends the painter before save reads the image.
        QPainter painter(&sized);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, kIconSize, kIconSize), image);
    }
    return sized.save(target, "PNG");
}

} // namespace

std::optional<DesktopEntry> parseDesktopEntry(const QString &text, const std::function<QString(const QString &)> &resolve)
{
    bool inEntry = false;
    QHash<QString, QString> values;
    for (const QString &rawLine : text.split(u'\n')) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[')) {
            // Other groups, such as desktop actions, carry a Name and Exec of their own, which
            // must not mix with the main ones.
            inEntry = line == u"[Desktop Entry]"_s;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inEntry || equals <= 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        // The first value of a repeated key wins. Translated names such as "Name[de]" are separate
        // keys, so the name used is the untranslated one.
        if (!values.contains(key)) {
            values.insert(key, line.mid(equals + 1).trimmed());
        }
    }
    if (values.value(u"Type"_s) != u"Application"_s || values.value(u"NoDisplay"_s) == u"true"_s
        || values.value(u"Hidden"_s) == u"true"_s) {
        return std::nullopt;
    }
    const QString name = values.value(u"Name"_s);
    const QString executable = resolve(execProgram(values.value(u"Exec"_s)));
    if (name.isEmpty() || executable.isEmpty()) {
        return std::nullopt;
    }
    return DesktopEntry { name, executable, values.value(u"Icon"_s) };
}

QStringList defaultApplicationFolders()
{
    QStringList folders;
    // The order matters: readDesktopEntries lets the first folder win.
    for (const QString &base : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        folders.append(QDir(base).filePath(u"applications"_s));
    }
    return folders;
}

LinuxProcessScanner::LinuxProcessScanner(QString procRoot, QStringList applicationFolders, QString iconFolder)
    : m_procRoot(std::move(procRoot))
    , m_applicationFolders(std::move(applicationFolders))
{
    // The callback holds a plain this, so the scanner has to be alive whenever the cache runs it.
    // The entries are read once per batch rather than once per icon.
    m_icons = std::make_shared<ProcessIconCache>(std::move(iconFolder), [this](std::vector<IconJob> jobs) -> QCoro::Task<> {
        const std::vector<DesktopEntry> entries = readDesktopEntries();
        for (const IconJob &job : jobs) {
            renderIcon(iconNameFor(job.source, entries), job.target);
        }
        co_return;
    }, ProcessIconCache::PathCase::sensitive);
}

std::vector<DesktopEntry> LinuxProcessScanner::readDesktopEntries() const
{
    std::vector<DesktopEntry> entries;
    QSet<QString> seenIds;
    for (const QString &folder : m_applicationFolders) {
        QDirIterator it(folder, { u"*.desktop"_s }, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The same desktop id in a more personal folder hides the others.
            const QString id = QDir(folder).relativeFilePath(path);
            if (seenIds.contains(id)) {
                continue;
            }
            // Marked as seen before the file is read, so a personal copy with Hidden=true still
            // hides the system-wide entry of the same id.
            seenIds.insert(id);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly) || file.size() > 256 * 1024) {
                continue;
            }
            if (auto entry = parseDesktopEntry(QString::fromUtf8(file.readAll()), resolveProgram)) {
                entries.push_back(std::move(*entry));
            }
        }
    }
    return entries;
}

// Takes the first entry for the same program that has an icon, passing over those without. If
// there is none, the file name serves as the icon name: /usr/bin/foo asks for "foo".
QString LinuxProcessScanner::iconNameFor(const QString &executable, const std::vector<DesktopEntry> &entries)
{
    const QString key = executablePathKey(executable);
    for (const DesktopEntry &entry : entries) {
        if (executablePathKey(entry.executable) == key && !entry.icon.isEmpty()) {
            return entry.icon;
        }
    }
    return QFileInfo(executable).fileName();
}

QCoro::Task<std::vector<RunningProcess>> LinuxProcessScanner::scanRunning()
{
    std::vector<RunningProcess> processes;
    const QDir proc(m_procRoot);
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 id = entry.toLongLong(&numeric);
        if (!numeric || id <= 0) {
            continue;
        }
        QFile comm(proc.filePath(entry + u"/comm"_s));
        if (!comm.open(QIODevice::ReadOnly)) {
            continue; // ended meanwhile
        }
        RunningProcess process;
        process.name = QString::fromUtf8(comm.readAll()).trimmed();
        process.processId = id;
        // The target is empty when the link cannot be read, as for processes of other users; the
        // process is still listed by its name.
        process.executablePath = QFileInfo(proc.filePath(entry + u"/exe"_s)).symLinkTarget();
        if (process.executablePath.endsWith(u" (deleted)"_s)) {
            // The kernel appends " (deleted)", ten characters, when the program file was removed
            // or replaced while running; "/usr/bin/app (deleted)" becomes "/usr/bin/app".
            process.executablePath.chop(10);
        }
        if (!process.name.isEmpty()) {
            processes.push_back(std::move(process));
        }
    }
    auto attachingProcesses = m_icons->attachIcons(processes);
    co_await std::move(attachingProcesses);
    std::stable_sort(processes.begin(), processes.end(),
        [](const RunningProcess &a, const RunningProcess &b) { return a.name.toLower() < b.name.toLower(); });
    co_return processes;
}

QCoro::Task<std::vector<InstalledApp>> LinuxProcessScanner::scanInstalled()
{
    std::vector<InstalledApp> apps;
    QSet<QString> names;
    for (const DesktopEntry &entry : readDesktopEntries()) {
        const QString processName = QFileInfo(entry.executable).fileName();
        // Keeps one app per program file name, ignoring case: two desktop files that start the
        // same program with different arguments give one app, the first one read.
        if (names.contains(processName.toLower())) {
            continue;
        }
        names.insert(processName.toLower());
        apps.push_back({ entry.name, entry.executable, processName, std::nullopt, QString() });
    }
    auto attachingApps = m_icons->attachIcons(apps);
    co_await std::move(attachingApps);
    // Unlike the process list, this order depends on case, so "Zip" comes before "abc".
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp &a, const InstalledApp &b) { return a.name < b.name; });
    co_return apps;
}

QCoro::Task<std::map<QString, QString>> LinuxProcessScanner::iconsForExecutables(QStringList paths)
{
    auto lookup = m_icons->iconsFor(std::move(paths));
    co_return co_await std::move(lookup);
}

} // namespace vesk
