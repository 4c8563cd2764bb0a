#pragma once

#include "engine/engine_host.h"

#include <QLibrary>
#include <QString>

namespace vesk::runner {

// Loads the app library and finds its entry. The library stays loaded for the rest of the process (the app's
// objects live until exit), so it is never unloaded.
class AppLoader {
public:
    explicit AppLoader(QString libraryPath);

    // "data/app.so" beside the running executable.
    static QString defaultLibraryPath();

    // The app's entry, or nullptr when the library is missing, cannot be loaded or lacks the entry;
    // errorString() then says which and why.
    AppEntryFunction load();
    QString errorString() const { return m_error; }

private:
    QString m_path;
    QLibrary m_library;
    QString m_error;
};

} // namespace vesk::runner
