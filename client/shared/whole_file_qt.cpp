/*
 * Converts the app's paths, bytes and error texts to and from the standard types of the whole-file
 * writer, which does the work.
 */
#include "client/shared/whole_file_qt.h"

#include <QFile>

namespace vesk {

void writeWholeFile(const QString &path, const QByteArray &bytes, FileAccess access)
{
#ifdef Q_OS_WIN
    const std::filesystem::path native(path.toStdWString());
#else
    const std::filesystem::path native(QFile::encodeName(path).toStdString());
#endif
    // The view borrows the buffer of `bytes`, null bytes included.
    writeWholeFile(native, std::string_view(bytes.constData(), std::size_t(bytes.size())), access);
}

QString wholeFileReason(const WholeFileError &error)
{
#ifdef Q_OS_WIN
    return QString::fromStdString(error.reason());
#else
    return QString::fromLocal8Bit(error.reason());
#endif
}

} // namespace vesk
