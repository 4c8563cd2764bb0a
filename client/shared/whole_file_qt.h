#pragma once

#include "client/shared/whole_file/whole_file.h"

#include <QByteArray>
#include <QString>

namespace vesk {

// writeWholeFile for the app's own path and byte types. Throws WholeFileError.
void writeWholeFile(const QString &path, const QByteArray &bytes, FileAccess access);

// The system's reason of a failed write, as text to show ("No space left on device").
QString wholeFileReason(const WholeFileError &error);

} // namespace vesk
