#pragma once

#include "client/features/process_rules/scanner/process_icon_cache.h"
#include "client/features/process_rules/scanner/process_scanner.h"

#include <QHash>

#include <memory>

namespace vesk {

// One application entry of a desktop file: what the picker lists and where its icon comes from.
struct DesktopEntry {
    QString name;
    QString executable; // the resolved full path of Exec's program
    QString icon; // the Icon key: a theme name or a full path
};

// Reads a desktop file's text: none unless it is a shown application ("Type=Application", not NoDisplay or
// Hidden) with a name and a program that `resolve` turns into a full path.
std::optional<DesktopEntry> parseDesktopEntry(const QString &text, const std::function<QString(const QString &)> &resolve);

// The application folders of the XDG base directories, most personal first.
QStringList defaultApplicationFolders();

// The scanner of Linux and other XDG systems: running processes from /proc (name from "comm", executable
// from the "exe" link), installed applications from the desktop files of the application folders, icons
// from the desktop files' Icon keys (or the program's name) in the icon theme, rendered to PNG. Event-loop
// thread only; icons need a GUI application.
class LinuxProcessScanner : public ProcessScanner {
public:
    LinuxProcessScanner(QString procRoot, QStringList applicationFolders, QString iconFolder);

    QCoro::Task<std::vector<RunningProcess>> scanRunning() override;
    QCoro::Task<std::vector<InstalledApp>> scanInstalled() override;
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList paths) override;

private:
    std::vector<DesktopEntry> readDesktopEntries() const;
    static QString iconNameFor(const QString &executable, const std::vector<DesktopEntry> &entries);

    QString m_procRoot;
    QStringList m_applicationFolders;
    std::shared_ptr<ProcessIconCache> m_icons;
};

} // namespace vesk
