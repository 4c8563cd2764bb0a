#pragma once

#include <QString>

namespace vesk {

// Creates `folder` and each missing folder above it for the user alone (owner read, write and search: 0700 on
// POSIX systems); folders that already exist above it are left as they are. With `tightenExisting`, `folder`
// itself, when it already exists and is open to others, is made the user's alone too: what the app keeps
// below its data folder (core files, the stand-in registry, logs, downloads) is nobody else's business. False
// when the folder cannot be made.
bool makePrivateFolder(const QString &folder, bool tightenExisting = true);

} // namespace vesk
