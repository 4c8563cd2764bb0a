#pragma once

#include "client/shared/json.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::detail {

// One change on disk: the key and the value's JSON text, or none to delete the key.
struct DiskEntry {
    std::string key;
    std::optional<std::string> text;
};

// The SQLite file of one box. Used only on the store's worker thread; every call may block on the disk.
// File format: one table "entries" (key TEXT PRIMARY KEY, value TEXT) holding each value's JSON text,
// which keeps the JSON type of every value (integer, real, text, boolean, null, list, map in key order).
class BoxFile {
public:
    ~BoxFile();
    BoxFile(const BoxFile &) = delete;
    BoxFile &operator=(const BoxFile &) = delete;

    // Opens (creating when missing, owner read/write only) and checks the file, and reads every entry.
    // A damaged file fails with StorageError and is left untouched.
    static std::unique_ptr<BoxFile> open(const QString &name, const QString &path, std::map<QString, Json> &entries);

    // One stored value's JSON text as the box reads it: within the document limits, unsigned integers that
    // fit read as signed ones. Throws FormatError.
    static Json readValue(std::string_view text);

    // Writes all entries in one transaction that is durable when this returns (synchronous=FULL).
    // On failure nothing of it is on disk and StorageError is thrown.
    void write(const std::vector<DiskEntry> &entries);

    // Closes the file; later writes fail. Throws StorageError when SQLite reports a failure.
    void close();

private:
    BoxFile(QString name, QString path);
    void exec(const char *sql);
    [[noreturn]] void fail(const QString &what, int code) const;

    QString m_name;
    QString m_path;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_upsert = nullptr;
    sqlite3_stmt *m_delete = nullptr;
};

} // namespace vesk::detail
