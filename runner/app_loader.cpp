/*
 * Loads the app's shared library and resolves its entry symbol. Checking the file, loading it and
 * resolving the symbol happen in that order, and the first step to fail records its own message
 * and returns nullptr.
 */
#include "runner/app_loader.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace vesk::runner {

AppLoader::AppLoader(QString libraryPath)
    : m_path(std::move(libraryPath))
{ }

QString AppLoader::defaultLibraryPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/app.so");
}

AppEntryFunction AppLoader::load()
{
    // A repeated call must not leave the message of an earlier failure behind.
    m_error.clear();
    // A directory at this path is refused here too.
    if (!QFileInfo(m_path).isFile()) {
        m_error = QStringLiteral("The app library \"%1\" does not exist").arg(m_path);
        return nullptr;
    }
    m_library.setFileName(m_path);
    if (!m_library.load()) {
        m_error = QStringLiteral("Cannot load the app library \"%1\": %2").arg(m_path, m_library.errorString());
        return nullptr;
    }
    auto entry = reinterpret_cast<AppEntryFunction>(m_library.resolve(kAppEntrySymbol));
    if (!entry) {
        m_error = QStringLiteral("The app library \"%1\" has no entry point %2: %3")
                      .arg(m_path, QString::fromLatin1(kAppEntrySymbol), m_library.errorString());
        return nullptr;
    }
    return entry;
}

} // namespace vesk::runner
