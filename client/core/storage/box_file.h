#pragma once

#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include "client/core/storage/shared_text.h"
#include "client/core/storage/storage_error.h"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::detail {

// One change on disk: the key and the value's JSON text, or none to delete the key. For a large list, `cuts` says
// where in the text its slices begin (after the first): it is kept in those slices.
struct DiskEntry {
    std::string key;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<std::size_t>> cuts;
    // The digests of those slices in order, when the text's maker took them (else the write takes them).
    std::shared_ptr<const std::vector<SharedText::Digest>> digests;
};

// The slices of `text` that begin at `cuts` (after the first): where each begins, and its length. A cut outside
// the text or not after the one before starts no slice.
std::vector<std::pair<std::size_t, std::size_t>> slicesAt(std::string_view text, const std::vector<std::size_t> &cuts);
// The digests of those slices in order.
std::vector<SharedText::Digest> sliceDigests(std::string_view text, const std::vector<std::size_t> &cuts);

// One stored entry as read from the file: the key and the value's JSON text, not yet parsed (compressed
// when large, see SharedText::compact()).
struct StoredText {
    QString key;
    SharedText text;
};

// The SQLite file of one box. Used only on the store's worker thread; every call may block on the disk.
// File format: table "entries" (key TEXT PRIMARY KEY, value TEXT) holding each value's JSON text,
// which keeps the JSON type of every value (integer, real, text, boolean, null, list, map in key order).
// A large list is kept in slices instead, so that a change of a few of its items rewrites only their slices:
// "sliced" (key, digests) lists the SHA-256 digests of its slices in order, and "slices" (key, digest, value)
// holds each slice's text once; the slices' texts one after the other are the value's text. A key is in
// "entries" or in "sliced", never both; a file written before slices existed has "entries" only, and each of
// its lists moves to slices at its first write.
class BoxFile {
public:
    ~BoxFile();
    BoxFile(const BoxFile &) = delete;
    BoxFile &operator=(const BoxFile &) = delete;

    // Opens (creating when missing, owner read/write only) the file and reads every entry's text, compressing
    // the large ones as it reads them. A file that is no database, or whose entries cannot be read, fails with
    // StorageError and is left untouched.
    // Cheap enough for the start: the whole file is checked afterwards by check().
    static std::unique_ptr<BoxFile> open(const QString &name, const QString &path, std::vector<StoredText> &entries);
    // The same, leaving the values of `deferred` keys unread: those that are in the file come in `entries`
    // without a text, to be read with readValues().
    static std::unique_ptr<BoxFile> open(const QString &name, const QString &path, std::vector<StoredText> &entries,
        const QStringList &deferred);
    // The stored texts of `keys` (those in the file) of box `name` at `path`, as they are (a reader waits for them,
    // and a compression is left for later: SharedText::compacted()), over a read-only connection of its own, so it
    // may run on another thread while the box is used. Throws StorageError.
    static std::vector<StoredText> readValues(
        const QString &name, const QString &path, const std::vector<QString> &keys);

    // Checks the whole file at `path` (SQLite's quick check) and that every stored value reads as JSON,
    // over a read-only connection of its own, so it may run on another thread while the box is used.
    // Yields what is damaged, or none when the file is sound (or could not be checked at all: then the
    // writes meet the fault themselves).
    static std::optional<QString> check(const QString &path);
    // The outcome of check() for this file: a write waits for it, and fails with StorageError when the
    // file is damaged, so a damaged file is left as it is.
    void setCheck(std::shared_future<std::optional<QString>> outcome) { m_check = std::move(outcome); }
    // The StorageError of a damaged file, for `detail` as check() gives it.
    static StorageError damagedError(const QString &name, const QString &path, const QString &detail);

    // One stored value's JSON text as the box reads it: within the document limits, unsigned integers that
    // fit read as signed ones. Throws FormatError.
    static Json readValue(std::string_view text);
    // The items of a stored list, as readValue() reads them, each handed on as soon as it is read; false for
    // a value that is no list. Throws FormatError as readValue() does.
    static bool readListItems(std::string_view text, const std::function<void(Json &&item)> &onItem);
    // One item of a stored list's text on its own, as readListItems() reads it within the whole list.
    static Json readListItem(std::string_view text);

    // Writes all entries in one transaction that is durable when this returns (synchronous=FULL).
    // On failure nothing of it is on disk and StorageError is thrown.
    void write(const std::vector<DiskEntry> &entries);

    // Closes the file; later writes fail. Throws StorageError when SQLite reports a failure.
    void close();

    // What the opening found and mended, for the log: an empty file taken as a new box, modes given back.
    const QStringList &notices() const { return m_notices; }

private:
    BoxFile(QString name, QString path);
    void exec(const char *sql);
    sqlite3_stmt *statement(const char *sql);
    void step(sqlite3_stmt *statement, const QString &what);
    void writeSliced(const DiskEntry &entry);
    void removeSlices(const std::string &key);
    // The text of sliced value `key` with these slice digests, read through `select` (key, digest → value).
    static std::string joinedSlices(sqlite3 *db, sqlite3_stmt *select, const std::string &key, std::string_view digests,
        const std::function<void(const QString &missing)> &onMissing);
    [[noreturn]] void fail(const QString &what, int code) const;
    void awaitCheck();

    QString m_name;
    QString m_path;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_upsert = nullptr;
    sqlite3_stmt *m_delete = nullptr;
    std::map<std::string, sqlite3_stmt *> m_statements; // prepared once, for the sliced values' writes
    std::shared_future<std::optional<QString>> m_check;
    std::optional<QString> m_damage; // what check() found wrong
    QStringList m_notices;
};

} // namespace vesk::detail
