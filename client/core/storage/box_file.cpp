#include "client/core/storage/box_file.h"

#include "client/core/errors/app_exception.h"
#include "client/core/storage/storage_error.h"
#include "client/shared/file_kind.h"
#include "client/shared/json_nesting.h"
#include "client/shared/json_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sqlite3.h>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>

namespace vesk::detail {

using namespace Qt::Literals::StringLiterals;

namespace {

// Unsigned integers that fit are read as signed ones, so a value reads back with the very type
// that a caller's put gave it (JSON text alone cannot tell the two apart). One pass over the parsed value:
// the JSON library's parser callback would do it while parsing, but looks through the whole parent list after
// each finished element, which makes a list of N nodes cost N² steps. The nesting is bounded by the parse.
void normalizeNumbers(Json &value)
{
    switch (value.type()) {
    case Json::value_t::number_unsigned:
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = Json(value.get<std::int64_t>());
        }
        break;
    case Json::value_t::array:
    case Json::value_t::object:
        for (auto &item : value) {
            normalizeNumbers(item);
        }
        break;
    default:
        break;
    }
}

// While opening (no prepared statements yet) the box is refused; later the write fails.
StorageError damaged(const QString &name, const QString &path, const QString &detail, bool opening)
{
    if (opening) {
        return StorageError(QStringLiteral("Box \"%1\" could not be opened: its file \"%2\" is damaged (%3). "
                                           "The file was left as it is.")
                                .arg(name, path, detail));
    }
    return StorageError(QStringLiteral("Box \"%1\": its file \"%2\" is damaged (%3)").arg(name, path, detail));
}

// Failures a user can act on, in words they understand; the box and its file follow.
const TextPair kReadOnlyStore { QStringLiteral("The local store is read-only, so Vesk cannot save its data. Make the "
                                               "store's files and their folder writable for your user"),
    QStringLiteral("本地存储为只读，Vesk 无法保存数据。请让当前用户可以写入存储文件及其所在文件夹") };
const TextPair kFullDisk = diskFullText();
const TextPair kNotAFile { QStringLiteral(
                               "A file of the local store is not a regular file, so Vesk cannot use it. Move "
                               "it out of the way and start Vesk again"),
    QStringLiteral("本地存储的文件不是普通文件，Vesk 无法使用。请将其移走后重新启动 Vesk") };

std::optional<TextPair> userReason(int code)
{
    switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
        return kReadOnlyStore;
    case SQLITE_FULL:
        return kFullDisk;
    default:
        return std::nullopt;
    }
}

// SQLite reports a write the disk had no room for as SQLITE_FULL, and at times (its log or shared memory
// growing) as a plain I/O error: the system's own error, or a disk without a free block, tells.
bool diskIsFull(sqlite3 *db, const QString &path)
{
#ifdef Q_OS_UNIX
    if (db) {
        const int code = sqlite3_system_errno(db);
        if (code == ENOSPC || code == EDQUOT) {
            return true;
        }
    }
    struct statvfs disk { };
    return ::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &disk) == 0 && disk.f_bavail == 0;
#else
    Q_UNUSED(db)
    Q_UNUSED(path)
    return false;
#endif
}

QString boxDetail(const QString &name, const QString &path)
{
    return QStringLiteral(" (box \"%1\", file \"%2\")").arg(name, path);
}

#ifdef Q_OS_UNIX
// A symbolic link whose target does not exist and cannot be made, as its folder does not exist either: SQLite
// would fail to open it and the failure would read as a store that is not writable. What it is, for the message;
// none for anything else (a link to a file that is still to be made in an existing folder works).
std::optional<QString> linkToNowhere(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info { };
    if (::lstat(native.constData(), &info) != 0 || !S_ISLNK(info.st_mode) || ::stat(native.constData(), &info) == 0
        || errno != ENOENT) {
        return std::nullopt;
    }
    const QString target = QFileInfo(path).symLinkTarget();
    if (QFileInfo(QFileInfo(target).absolutePath()).isDir()) {
        return std::nullopt;
    }
    return QStringLiteral("\"%1\" is a symbolic link to \"%2\", which does not exist").arg(path, target);
}

// A store the user once made read-only and gave back keeps SQLite's shared-memory and log files beside it in
// the old mode, and every write would fail on them. This user's own files get owner read and write back (only
// those: another account's files are not the app's to change). Yields what was changed, for the log.
QStringList repairModes(const QString &path)
{
    QStringList repaired;
    for (const char *suffix : { "", "-wal", "-shm" }) {
        const QString file = path + QLatin1String(suffix);
        const QByteArray native = QFile::encodeName(file);
        struct stat info { };
        if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
            || (info.st_mode & 0600) == 0600) {
            continue;
        }
        if (::chmod(native.constData(), 0600) == 0) {
            repaired << QStringLiteral("\"%1\" was %2").arg(file, QString::number(info.st_mode & 0777, 8));
        }
    }
    return repaired;
}
#endif

bool isDamage(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

QString sqliteText(sqlite3 *db, int code)
{
    if (db) {
        return QString::fromUtf8(sqlite3_errmsg(db));
    }
    return QString::fromUtf8(sqlite3_errstr(code));
}

// Creates a missing file readable and writable by its owner only; SQLite gives its journal files the
// same mode.
void createPrivateFile(const QString &path)
{
    QFile file(path);
    if (file.exists()) {
        return;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (!file.exists() && file.error() == QFileDevice::OpenError
            && !QFileInfo(QFileInfo(path).absolutePath()).isWritable()) {
            throw StorageError(kReadOnlyStore, QStringLiteral(" (file \"%1\")").arg(path));
        }
        if (!file.exists()) {
            throw StorageError(
                QStringLiteral("Could not create the store file \"%1\": %2").arg(path, file.errorString()));
        }
    }
}

// A text column of the current row, valid until the statement moves on. A large value is compressed
// straight from it, never copied whole.
std::string_view columnText(sqlite3_stmt *statement, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return text ? std::string_view(text, std::size_t(size)) : std::string_view();
}

std::string_view columnBlob(sqlite3_stmt *statement, int column)
{
    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return bytes ? std::string_view(bytes, std::size_t(size)) : std::string_view();
}

constexpr std::size_t kDigestBytes = std::tuple_size_v<SharedText::Digest>;

// Whether `text` reads as a box value, without building it: a check of every value of a large box must not
// leave the memory of the values it read behind.
bool readsAsJson(std::string_view text)
{
    if (text.size() > kStoredJsonLimits.maxBytes || jsonNestsDeeperThan(text, kStoredJsonLimits.maxNesting)) {
        return false;
    }
    return Json::accept(text);
}

} // namespace

BoxFile::BoxFile(QString name, QString path)
    : m_name(std::move(name))
    , m_path(std::move(path))
{ }

BoxFile::~BoxFile()
{
    try {
        close();
    } catch (...) {
        // Best effort on the way out; close() reports failures to callers that want them.
    }
}

void BoxFile::fail(const QString &what, int code) const
{
    const QString detail = sqliteText(m_db, code);
    if (isDamage(code)) {
        throw damaged(m_name, m_path, detail, !m_upsert);
    }
    std::optional<TextPair> reason = userReason(code);
    if ((!reason || *reason != kFullDisk) && ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_FULL)
        && diskIsFull(m_db, m_path)) {
        reason = kFullDisk;
    }
    if (reason) {
        throw StorageError(*reason, boxDetail(m_name, m_path) + QStringLiteral(": %1 failed: %2").arg(what, detail));
    }
    throw StorageError(QStringLiteral("Box \"%1\": %2 failed: %3").arg(m_name, what, detail));
}

void BoxFile::exec(const char *sql)
{
    const int code = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        fail(QString::fromUtf8(sql), code);
    }
}

std::unique_ptr<BoxFile> BoxFile::open(const QString &name, const QString &path, std::vector<StoredText> &entries)
{
    return open(name, path, entries, {});
}

std::unique_ptr<BoxFile> BoxFile::open(
    const QString &name, const QString &path, std::vector<StoredText> &entries, const QStringList &deferred)
{
    std::unique_ptr<BoxFile> file(new BoxFile(name, path));
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw StorageError(QStringLiteral("Could not create the store folder \"%1\"").arg(folder));
    }
    // A folder, a FIFO or a device where the box or its log belongs would open and then fail every write of the
    // session (a FIFO never even fails): said now, as what it is, it is the opening's error.
    for (const char *suffix : { "", "-wal", "-shm" }) {
        if (const std::optional<QString> kind = notARegularFile(path + QLatin1String(suffix))) {
            throw StorageError(kNotAFile, QStringLiteral(" (box \"%1\"): %2").arg(name, *kind));
        }
#ifdef Q_OS_UNIX
        if (const std::optional<QString> link = linkToNowhere(path + QLatin1String(suffix))) {
            throw StorageError(kNotAFile, QStringLiteral(" (box \"%1\"): %2").arg(name, *link));
        }
#endif
    }
    // An empty file (no log beside it either) holds no box: SQLite would quietly take it for a new one.
    if (const QFileInfo before(path);
        before.exists() && before.size() == 0 && QFileInfo(path + u"-wal"_s).size() == 0) {
        file->m_notices << QStringLiteral("Box \"%1\": its file \"%2\" was empty (0 bytes) and is replaced by a new, "
                                          "empty box")
                               .arg(name, path);
    }
#ifdef Q_OS_UNIX
    if (const QStringList repaired = repairModes(path); !repaired.isEmpty()) {
        file->m_notices << QStringLiteral(
            "Box \"%1\": its files were not writable and were given back to their owner: %2")
                               .arg(name, repaired.join(u", "_s));
    }
#endif
    createPrivateFile(path);

    const QByteArray nativePath = QFile::encodeName(path);
    const int opened = sqlite3_open_v2(
        nativePath.constData(), &file->m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        file->fail(QStringLiteral("opening"), opened);
    }
    sqlite3_extended_result_codes(file->m_db, 1);
    // Making a new file and its table is not synced on its own: WAL keeps the file sound without it, and an
    // empty table lost to a power cut is made again at the next start. Every write of a value is synced.
    file->exec("PRAGMA synchronous=NORMAL");
    // A file that is no database fails here, at the first read of its header.
    file->exec("PRAGMA journal_mode=WAL");
    // Only another program holding the file (an inspector, a second copy of the app) makes SQLite wait;
    // give it a second before a write fails.
    sqlite3_busy_timeout(file->m_db, 1000);

    file->exec("CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
    file->exec(
        "CREATE TABLE IF NOT EXISTS sliced (key TEXT PRIMARY KEY NOT NULL, digests BLOB NOT NULL) WITHOUT ROWID");
    file->exec("CREATE TABLE IF NOT EXISTS slices (key TEXT NOT NULL, digest BLOB NOT NULL, value TEXT NOT NULL, "
               "PRIMARY KEY (key, digest))");
    file->exec("PRAGMA synchronous=FULL");
    // A store that opens but cannot be written would look normal and refuse every change: found now, it is the
    // opening's error. SQLite opens read-only what it may not write, and a write lock shows what it cannot tell
    // (its shared-memory file read-only, say); another program holding that lock is no fault of the file.
    if (sqlite3_db_readonly(file->m_db, "main") == 1) {
        file->fail(QStringLiteral("opening for writing"), SQLITE_READONLY);
    }
    if (const int locked = sqlite3_exec(file->m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        locked == SQLITE_OK) {
        file->exec("ROLLBACK");
    } else if ((locked & 0xff) != SQLITE_BUSY) {
        file->fail(QStringLiteral("a test write"), locked);
    }

    // Only the texts: each value is parsed when it is first read, and check() reads them all later.
    {
        sqlite3_stmt *select = nullptr;
        // The value of a deferred key is never fetched here (the CASE reads it only for the others), so its
        // pages stay unread.
        int code = sqlite3_prepare_v2(file->m_db,
            "SELECT key, CASE WHEN instr(?1, char(10) || key || char(10)) > 0 THEN NULL ELSE value END FROM entries",
            -1, &select, nullptr);
        if (code != SQLITE_OK) {
            file->fail(QStringLiteral("reading"), code);
        }
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> guard(select, sqlite3_finalize);
        const std::string deferredKeys = deferred.isEmpty()
            ? std::string()
            : "\n" + deferred.join(QLatin1Char('\n')).toStdString() + "\n";
        sqlite3_bind_text(select, 1, deferredKeys.data(), static_cast<int>(deferredKeys.size()), SQLITE_STATIC);
        while ((code = sqlite3_step(select)) == SQLITE_ROW) {
            const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(select, 0));
            const QString keyText = QString::fromUtf8(key ? key : "");
            if (sqlite3_column_type(select, 1) == SQLITE_NULL && deferred.contains(keyText)) {
                entries.push_back(StoredText { keyText, SharedText() });
                continue;
            }
            entries.push_back(StoredText { keyText, SharedText::compact(columnText(select, 1)) });
        }
        if (code != SQLITE_DONE) {
            file->fail(QStringLiteral("reading"), code);
        }
    }
    {
        sqlite3_stmt *lists = nullptr;
        sqlite3_stmt *slice = nullptr;
        int code = sqlite3_prepare_v2(file->m_db, "SELECT key, digests FROM sliced", -1, &lists, nullptr);
        if (code == SQLITE_OK) {
            code = sqlite3_prepare_v2(
                file->m_db, "SELECT value FROM slices WHERE key = ?1 AND digest = ?2", -1, &slice, nullptr);
        }
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> listsGuard(lists, sqlite3_finalize);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> sliceGuard(slice, sqlite3_finalize);
        if (code != SQLITE_OK) {
            file->fail(QStringLiteral("reading"), code);
        }
        while ((code = sqlite3_step(lists)) == SQLITE_ROW) {
            const std::string key(columnText(lists, 0));
            const QString keyText = QString::fromStdString(key);
            std::erase_if(entries, [&keyText](const StoredText &entry) { return entry.key == keyText; });
            if (deferred.contains(keyText)) {
                entries.push_back(StoredText { keyText, SharedText() });
                continue;
            }
            const std::string text
                = joinedSlices(file->m_db, slice, key, columnBlob(lists, 1), [&file, &keyText](const QString &missing) {
                      throw damaged(file->m_name, file->m_path,
                          QStringLiteral("a slice of \"%1\" is %2").arg(keyText, missing), true);
                  });
            entries.push_back(StoredText { keyText, SharedText::compact(text) });
        }
        if (code != SQLITE_DONE) {
            file->fail(QStringLiteral("reading"), code);
        }
    }

    int code = sqlite3_prepare_v2(
        file->m_db, "INSERT OR REPLACE INTO entries (key, value) VALUES (?1, ?2)", -1, &file->m_upsert, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_prepare_v2(file->m_db, "DELETE FROM entries WHERE key = ?1", -1, &file->m_delete, nullptr);
    }
    if (code != SQLITE_OK) {
        file->fail(QStringLiteral("preparing"), code);
    }
    return file;
}

std::vector<StoredText> BoxFile::readValues(const QString &name, const QString &path, const std::vector<QString> &keys)
{
    std::vector<StoredText> result;
    BoxFile reader(name, path);
    const QByteArray nativePath = QFile::encodeName(path);
    const int opened = sqlite3_open_v2(nativePath.constData(), &reader.m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        reader.fail(QStringLiteral("opening"), opened);
    }
    sqlite3_extended_result_codes(reader.m_db, 1);
    sqlite3_busy_timeout(reader.m_db, 1000);
    sqlite3_stmt *select = nullptr;
    sqlite3_stmt *list = nullptr;
    sqlite3_stmt *slice = nullptr;
    int code = sqlite3_prepare_v2(reader.m_db, "SELECT value FROM entries WHERE key = ?1", -1, &select, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_prepare_v2(reader.m_db, "SELECT digests FROM sliced WHERE key = ?1", -1, &list, nullptr);
    }
    if (code == SQLITE_OK) {
        code = sqlite3_prepare_v2(
            reader.m_db, "SELECT value FROM slices WHERE key = ?1 AND digest = ?2", -1, &slice, nullptr);
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> guard(select, sqlite3_finalize);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> listGuard(list, sqlite3_finalize);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> sliceGuard(slice, sqlite3_finalize);
    if (code != SQLITE_OK) {
        reader.fail(QStringLiteral("reading"), code);
    }
    // One read transaction, so that the list and its slices are read as one write left them.
    sqlite3_exec(reader.m_db, "BEGIN", nullptr, nullptr, nullptr);
    for (const QString &key : keys) {
        const std::string keyText = toUtf8(key);
        sqlite3_reset(list);
        sqlite3_bind_text(list, 1, keyText.data(), static_cast<int>(keyText.size()), SQLITE_STATIC);
        code = sqlite3_step(list);
        if (code == SQLITE_ROW) {
            const std::string text = joinedSlices(
                reader.m_db, slice, keyText, columnBlob(list, 0), [&reader, &key](const QString &missing) {
                    throw damaged(reader.m_name, reader.m_path,
                        QStringLiteral("a slice of \"%1\" is %2").arg(key, missing), false);
                });
            result.push_back(StoredText { key, SharedText(std::make_shared<const std::string>(std::move(text))) });
            continue;
        }
        if (code != SQLITE_DONE) {
            reader.fail(QStringLiteral("reading \"%1\"").arg(key), code);
        }
        sqlite3_reset(select);
        sqlite3_bind_text(select, 1, keyText.data(), static_cast<int>(keyText.size()), SQLITE_STATIC);
        code = sqlite3_step(select);
        if (code == SQLITE_ROW) {
            result.push_back(
                StoredText { key, SharedText(std::make_shared<const std::string>(columnText(select, 0))) });
        } else if (code != SQLITE_DONE) {
            reader.fail(QStringLiteral("reading \"%1\"").arg(key), code);
        }
    }
    sqlite3_reset(list);
    sqlite3_reset(select);
    sqlite3_reset(slice);
    sqlite3_exec(reader.m_db, "COMMIT", nullptr, nullptr, nullptr);
    return result;
}

std::string BoxFile::joinedSlices(sqlite3 *db, sqlite3_stmt *select, const std::string &key, std::string_view digests,
    const std::function<void(const QString &missing)> &onMissing)
{
    std::string text;
    if (digests.size() % kDigestBytes != 0) {
        onMissing(QStringLiteral("not listed whole"));
    }
    for (std::size_t at = 0; at < digests.size(); at += kDigestBytes) {
        sqlite3_reset(select);
        sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(select, 2, digests.data() + at, static_cast<int>(kDigestBytes), SQLITE_STATIC);
        const int code = sqlite3_step(select);
        if (code == SQLITE_ROW) {
            const std::string_view slice = columnText(select, 0);
            if (text.size() + slice.size() > kStoredJsonLimits.maxBytes) {
                onMissing(QStringLiteral("beyond the largest value"));
            }
            text += slice;
        } else if (code == SQLITE_DONE) {
            onMissing(QStringLiteral("missing"));
        } else {
            onMissing(sqliteText(db, code));
        }
    }
    sqlite3_reset(select);
    return text;
}

StorageError BoxFile::damagedError(const QString &name, const QString &path, const QString &detail)
{
    return damaged(name, path, detail, false);
}

std::optional<QString> BoxFile::check(const QString &path)
{
    sqlite3 *db = nullptr;
    const QByteArray nativePath = QFile::encodeName(path);
    if (sqlite3_open_v2(nativePath.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return std::nullopt;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(db, sqlite3_close_v2);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 1000);

    // Runs one statement to its end; yields the damage it met, and hands every row to `row`.
    const auto run = [db](const char *sql, const std::function<std::optional<QString>(sqlite3_stmt *)> &row)
        -> std::optional<QString> {
        sqlite3_stmt *statement = nullptr;
        int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> guard(statement, sqlite3_finalize);
        if (code != SQLITE_OK) {
            return isDamage(code) ? std::optional<QString>(sqliteText(db, code)) : std::nullopt;
        }
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            if (auto found = row(statement)) {
                return found;
            }
        }
        if (code != SQLITE_DONE && isDamage(code)) {
            return sqliteText(db, code);
        }
        return std::nullopt;
    };

    const auto problem = run("PRAGMA quick_check", [](sqlite3_stmt *statement) -> std::optional<QString> {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        const QString line = QString::fromUtf8(text ? text : "");
        return line == QLatin1String("ok") ? std::nullopt : std::optional<QString>(line);
    });
    if (problem) {
        return problem;
    }
    // Every slice of a sliced value is there and holds what its digest says; the value reads as JSON.
    sqlite3_stmt *slice = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM slices WHERE key = ?1 AND digest = ?2", -1, &slice, nullptr)
        == SQLITE_OK) {
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> sliceGuard(slice, sqlite3_finalize);
        const auto slicedProblem = run("SELECT key, digests FROM sliced", [db, slice](sqlite3_stmt *statement) {
            const std::string key(columnText(statement, 0));
            const QString keyText = QString::fromStdString(key);
            const std::string_view digests = columnBlob(statement, 1);
            std::optional<QString> found;
            std::string text;
            try {
                text = joinedSlices(db, slice, key, digests, [&keyText](const QString &missing) {
                    throw QStringLiteral("a slice of \"%1\" is %2").arg(keyText, missing);
                });
            } catch (const QString &problem) {
                return std::optional<QString>(problem);
            }
            // The slices again, each against its digest: a slice changed in place reads as another value.
            for (std::size_t at = 0; at < digests.size(); at += kDigestBytes) {
                sqlite3_reset(slice);
                sqlite3_bind_text(slice, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
                sqlite3_bind_blob(slice, 2, digests.data() + at, static_cast<int>(kDigestBytes), SQLITE_STATIC);
                if (sqlite3_step(slice) != SQLITE_ROW) {
                    break;
                }
                const std::string_view part = columnText(slice, 0);
                const SharedText::Digest digest = SharedText::digestOf(part);
                if (std::memcmp(digest.data(), digests.data() + at, kDigestBytes) != 0) {
                    found = QStringLiteral("a slice of \"%1\" does not hold what its digest says").arg(keyText);
                    break;
                }
            }
            sqlite3_reset(slice);
            if (!found && !readsAsJson(text)) {
                found = QStringLiteral("the value of \"%1\" is not valid JSON").arg(keyText);
            }
            return found;
        });
        if (slicedProblem) {
            return slicedProblem;
        }
    }
    return run("SELECT key, value FROM entries", [](sqlite3_stmt *statement) -> std::optional<QString> {
        const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
        const int valueSize = sqlite3_column_bytes(statement, 1);
        const std::string_view text(value ? value : "", value ? std::size_t(valueSize) : 0);
        if (readsAsJson(text)) {
            return std::nullopt;
        }
        try {
            readValue(text); // for the reader's own words on what is wrong
        } catch (const FormatError &error) {
            return QStringLiteral("the value of \"%1\" is not valid JSON: %2")
                .arg(QString::fromUtf8(key ? key : ""), error.message());
        }
        return std::nullopt;
    });
}

void BoxFile::awaitCheck()
{
    if (m_check.valid()) {
        if (auto found = m_check.get()) {
            m_damage = std::move(found);
        }
        m_check = {};
    }
}

Json BoxFile::readValue(std::string_view text)
{
    // Bounded: a value nested without end would crash every later copy of it, and so every start.
    Json value = parseJsonText(text, kStoredJsonLimits);
    normalizeNumbers(value);
    return value;
}

bool BoxFile::readListItems(std::string_view text, const std::function<void(Json &&item)> &onItem)
{
    return forEachJsonListItem(
        text,
        [&onItem](Json &&item) {
            normalizeNumbers(item);
            onItem(std::move(item));
        },
        kStoredJsonLimits);
}

Json BoxFile::readListItem(std::string_view text)
{
    // The list around it is one level of nesting: the item may nest one level less than a whole value.
    Json value = parseJsonText(text, JsonLimits { kStoredJsonLimits.maxNesting - 1, kStoredJsonLimits.maxBytes });
    normalizeNumbers(value);
    return value;
}

void BoxFile::write(const std::vector<DiskEntry> &entries)
{
    if (!m_db) {
        throw StateError(QStringLiteral("Box \"%1\" is closed").arg(m_name));
    }
    awaitCheck();
    if (m_damage) {
        throw damaged(m_name, m_path, *m_damage, false);
    }
    exec("BEGIN IMMEDIATE");
    try {
        for (const DiskEntry &entry : entries) {
            if (entry.text && entry.cuts) {
                writeSliced(entry);
                continue;
            }
            removeSlices(entry.key);
            sqlite3_stmt *statement = entry.text ? m_upsert : m_delete;
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
            sqlite3_bind_text(statement, 1, entry.key.data(), static_cast<int>(entry.key.size()), SQLITE_STATIC);
            if (entry.text) {
                sqlite3_bind_text64(statement, 2, entry.text->data(), entry.text->size(), SQLITE_STATIC, SQLITE_UTF8);
            }
            const int code = sqlite3_step(statement);
            sqlite3_reset(statement);
            if (code != SQLITE_DONE) {
                fail(QStringLiteral("writing \"%1\"").arg(QString::fromStdString(entry.key)), code);
            }
        }
        exec("COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(m_db)) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

sqlite3_stmt *BoxFile::statement(const char *sql)
{
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) {
        sqlite3_stmt *prepared = nullptr;
        const int code = sqlite3_prepare_v2(m_db, sql, -1, &prepared, nullptr);
        if (code != SQLITE_OK) {
            sqlite3_finalize(prepared);
            fail(QStringLiteral("preparing"), code);
        }
        found = m_statements.emplace(sql, prepared).first;
    }
    sqlite3_reset(found->second);
    sqlite3_clear_bindings(found->second);
    return found->second;
}

void BoxFile::step(sqlite3_stmt *statement, const QString &what)
{
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        fail(what, code);
    }
}

void BoxFile::removeSlices(const std::string &key)
{
    const QString what = QStringLiteral("writing \"%1\"").arg(QString::fromStdString(key));
    for (const char *sql : { "DELETE FROM sliced WHERE key = ?1", "DELETE FROM slices WHERE key = ?1" }) {
        sqlite3_stmt *remove = statement(sql);
        sqlite3_bind_text(remove, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        step(remove, what);
    }
}

std::vector<std::pair<std::size_t, std::size_t>> slicesAt(std::string_view text, const std::vector<std::size_t> &cuts)
{
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    slices.reserve(cuts.size() + 1);
    std::size_t start = 0;
    for (const std::size_t cut : cuts) {
        if (cut > start && cut < text.size()) {
            slices.emplace_back(start, cut - start);
            start = cut;
        }
    }
    slices.emplace_back(start, text.size() - start);
    return slices;
}

std::vector<SharedText::Digest> sliceDigests(std::string_view text, const std::vector<std::size_t> &cuts)
{
    const std::vector<std::pair<std::size_t, std::size_t>> slices = slicesAt(text, cuts);
    std::vector<SharedText::Digest> digests;
    digests.reserve(slices.size());
    for (const auto &[start, length] : slices) {
        digests.push_back(SharedText::digestOf(text.substr(start, length)));
    }
    return digests;
}

void BoxFile::writeSliced(const DiskEntry &entry)
{
    const QString what = QStringLiteral("writing \"%1\"").arg(QString::fromStdString(entry.key));
    const std::string &text = *entry.text;
    const auto bindKey = [&entry](sqlite3_stmt *statement) {
        sqlite3_bind_text(statement, 1, entry.key.data(), static_cast<int>(entry.key.size()), SQLITE_STATIC);
    };

    // The slices as the text has them now, by their digests (taken where the text was made, when they were).
    const std::vector<std::pair<std::size_t, std::size_t>> slices = slicesAt(text, *entry.cuts);
    const std::vector<SharedText::Digest> taken = entry.digests && entry.digests->size() == slices.size()
        ? std::vector<SharedText::Digest>()
        : sliceDigests(text, *entry.cuts);
    const std::vector<SharedText::Digest> &sliceDigest = taken.empty() ? *entry.digests : taken;
    std::string digests;
    digests.reserve(slices.size() * kDigestBytes);
    std::map<std::string, std::size_t> fresh; // digest → slice
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const std::string bytes(reinterpret_cast<const char *>(sliceDigest[i].data()), sliceDigest[i].size());
        digests += bytes;
        fresh.emplace(bytes, i);
    }

    // What the file holds of the value now: the slices that stay are left as they are.
    std::string held;
    {
        sqlite3_stmt *select = statement("SELECT digests FROM sliced WHERE key = ?1");
        bindKey(select);
        const int code = sqlite3_step(select);
        if (code == SQLITE_ROW) {
            held = std::string(columnBlob(select, 0));
        } else if (code != SQLITE_DONE) {
            sqlite3_reset(select);
            fail(what, code);
        }
        sqlite3_reset(select);
    }
    std::set<std::string> kept;
    for (std::size_t at = 0; at + kDigestBytes <= held.size(); at += kDigestBytes) {
        std::string digest = held.substr(at, kDigestBytes);
        if (fresh.count(digest)) {
            kept.insert(std::move(digest));
        } else {
            sqlite3_stmt *remove = statement("DELETE FROM slices WHERE key = ?1 AND digest = ?2");
            bindKey(remove);
            sqlite3_bind_blob(remove, 2, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
            step(remove, what);
        }
    }
    for (const auto &[digest, index] : fresh) {
        if (kept.count(digest)) {
            continue;
        }
        sqlite3_stmt *insert = statement("INSERT OR REPLACE INTO slices (key, digest, value) VALUES (?1, ?2, ?3)");
        bindKey(insert);
        sqlite3_bind_blob(insert, 2, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
        sqlite3_bind_text64(
            insert, 3, text.data() + slices[index].first, slices[index].second, SQLITE_STATIC, SQLITE_UTF8);
        step(insert, what);
    }
    sqlite3_stmt *list = statement("INSERT OR REPLACE INTO sliced (key, digests) VALUES (?1, ?2)");
    bindKey(list);
    sqlite3_bind_blob64(list, 2, digests.data(), digests.size(), SQLITE_STATIC);
    step(list, what);
    // A value kept whole before (a file from before slices, or a list that was small) is taken over here.
    sqlite3_stmt *whole = statement("DELETE FROM entries WHERE key = ?1");
    bindKey(whole);
    step(whole, what);
}

void BoxFile::close()
{
    // The check reads the file over a connection of its own: it ends before the file counts as closed.
    awaitCheck();
    if (!m_db) {
        return;
    }
    sqlite3_finalize(m_upsert);
    sqlite3_finalize(m_delete);
    for (auto &[sql, prepared] : m_statements) {
        sqlite3_finalize(prepared);
    }
    m_statements.clear();
    m_upsert = nullptr;
    m_delete = nullptr;
    sqlite3 *db = std::exchange(m_db, nullptr);
    const int code = sqlite3_close(db);
    if (code != SQLITE_OK) {
        const QString detail = QString::fromUtf8(sqlite3_errstr(code));
        sqlite3_close_v2(db);
        throw StorageError(QStringLiteral("Box \"%1\": closing failed: %2").arg(m_name, detail));
    }
}

} // namespace vesk::detail
