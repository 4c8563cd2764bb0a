#pragma once

#include <QString>
#include <QStringList>

namespace vesk {

// The template of a new probe folder in the system's temporary folder for QTemporaryDir: `prefix`, this
// process's id, "-" and a random suffix, so that a later run can tell whose folder it is.
QString probeFolderTemplate(const QString &prefix);

// Removes from `temporaryFolder` the folders named `prefix` + id + "-" + suffix of a process that no longer
// runs, for each of `prefixes`: left by a run that ended before its clean-up (a crash, a kill, a power cut).
// Only folders of this user, never through a link, never one of this process or of a process still running,
// and none without an id (whose maker cannot be told). Returns how many it removed. Blocks on the disk: not on
// the event loop.
int removeLeftoverProbeFolders(const QString &temporaryFolder, const QStringList &prefixes);

} // namespace vesk
