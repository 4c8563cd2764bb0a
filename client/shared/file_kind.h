#pragma once

#include <QString>

#include <optional>

namespace vesk {

// What is found at a path where the app keeps a file of its own (a store, a log). Links are followed.
enum class FileKind { missing, regular, folder, fifo, device, socket, other };

// Never blocks, whatever is there (a FIFO or a device is not opened).
FileKind fileKindOf(const QString &path);

// The kind in words for a message, after "is ": "a folder", "a FIFO (named pipe)", "a device", "a socket",
// "not a regular file"; empty for a regular or missing file.
QString fileKindText(FileKind kind);

// "… is a folder, not a file" for a path that holds something other than a regular file; none when the path
// holds a regular file or nothing.
std::optional<QString> notARegularFile(const QString &path);

} // namespace vesk
