/*
 * Keeps two small records, the session state and a pending update, and turns them into a yes, a no
 * or no opinion on reconnecting at start-up. Writes pass through m_writes to writeNow, which waits
 * for the single recovery file load and then tries the settings box. While m_fallback is set, it
 * holds the current records in place of the box. A successful box write moves them back and
 * deletes the recovery file; a closed settings file switches the rest of the run to the recovery
 * file. takeUpdateResume waits for queued writes, decides, then clears the update record and
 * rewrites the session.
 */
#include "client/features/connect/resume/connection_resume_store.h"
#include "client/shared/whole_file_qt.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/storage/local_store.h"
#include "client/shared/iso_time.h"
#include "client/shared/json.h"
#include "client/shared/json_text.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace vesk {

namespace {

// In bytes; a file of exactly 65536 bytes is still accepted.
constexpr qint64 kRecoveryFileLimit = 65536;
// Seven days, 604,800,000 ms; decide() counts an age of exactly this as fresh.
constexpr qint64 kUpdateRecordLifetimeMs = 7LL * 24 * 60 * 60 * 1000;

// The settings box of the local store. The app never closes that box while the resume store lives (the
// store is closed only after the shutdown's last write), so a box found closed by a write was closed under
// the app: the store's closed-box and closed-store errors are reported as the file-closed failure that moves
// the records to the recovery file.
class StoreRecordBox final : public ResumeRecordBox {
public:
    explicit StoreRecordBox(Box &box)
        : m_box(&box)
    { }
    std::optional<Json> get(const QString &key) const override { return m_box->get(key); }
    QCoro::Task<> put(QString key, Json value) override
    {
        std::exception_ptr failure;
        try {
            co_await m_box->put(std::move(key), std::move(value));
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        rethrowAsClosedFile(failure);
    }
    QCoro::Task<> remove(QString key) override
    {
        std::exception_ptr failure;
        try {
            co_await m_box->remove(std::move(key));
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        rethrowAsClosedFile(failure);
    }
    QCoro::Task<> flush() override
    {
        std::exception_ptr failure;
        try {
            co_await m_box->flush();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        rethrowAsClosedFile(failure);
    }
    std::optional<QString> filePath() const override
    {
        // An empty path becomes none, which leaves the store without a recovery file: a failed box
        // write then goes straight to the caller.
        return m_box->path().isEmpty() ? std::nullopt : std::optional<QString>(m_box->path());
    }
    // The app still holds the box: it lets go of it only after the resume store's last write.
    bool isOpen() const override { return true; }

private:
    // A state error of a box that is now closed (the box or the whole store was closed) is the closed file;
    // every other failure passes on as it is.
    [[noreturn]] void rethrowAsClosedFile(const std::exception_ptr &failure) const
    {
        try {
            std::rethrow_exception(failure);
        } catch (const StateError &) {
            // Both the message and the path are what isClosedFileError compares, so a change here
            // must be matched there. A box without a file keeps its StateError, as there is no
            // path to put a recovery file next to.
            if (!m_box->isOpen() && !m_box->path().isEmpty()) {
                throw FileSystemError(QStringLiteral("File closed"), m_box->path());
            }
            throw;
        }
    }

    // Not owned; the box has to outlive this object.
    Box *m_box;
};

// The version text up to its first "+".
QString releaseOf(const QString &version)
{
    // "1.5.0+12" gives "1.5.0"; a text without "+" is returned whole.
    const qsizetype plus = version.indexOf(QLatin1Char('+'));
    return plus < 0 ? version : version.left(plus);
}

QString textOf(const Json &record, const char *key)
{
    // A missing key reads as an empty text, so callers need no separate check before they compare
    // or parse.
    const auto found = record.find(key);
    return found == record.end() ? QString() : jsonText(*found);
}

bool isExactlyTrue(const Json &record, const char *key)
{
    // A missing key, or a text such as "true", counts as false, so a damaged record can't cause a
    // connection.
    const auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

} // namespace

std::shared_ptr<ResumeRecordBox> storeResumeRecordBox(Box &box)
{
    return std::make_shared<StoreRecordBox>(box);
}

QString connectionSessionKey()
{
    return QStringLiteral("desktop_connection_session");
}

QString updateConnectionResumeKey()
{
    return QStringLiteral("desktop_update_connection_resume");
}

Json filterIntentRecord(const Json &value)
{
    if (!value.is_object()) {
        return nullptr;
    }
    static const std::set<std::string> kept { "version", "connected", "sourceVersion", "targetVersion", "createdAt" };
    Json filtered = Json::object(); // in the record's own order
    for (auto entry = value.begin(); entry != value.end(); ++entry) {
        // A known key with a number, list or map as its value is dropped too, so later readers see
        // it as missing. A numeric "createdAt", for example, leaves an update record that can't be
        // fresh.
        if (kept.count(entry.key()) && (entry->is_string() || entry->is_boolean())) {
            filtered[entry.key()] = entry.value();
        }
    }
    return filtered;
}

ConnectionResumeStore::ConnectionResumeStore(Options options)
    : m_options(std::move(options))
{ }

std::optional<QString> ConnectionResumeStore::recoveryFilePath() const
{
    const std::optional<QString> boxFile = m_options.box->filePath();
    if (!boxFile) {
        return std::nullopt;
    }
    return *boxFile + QStringLiteral(".connection-resume.json");
}

QCoro::Task<QString> ConnectionResumeStore::version()
{
    // The source is asked once; later callers, and callers that arrive while it is still running,
    // share that one result.
    if (!m_version) {
        m_version = SharedFuture<QString>(m_options.versionSource());
    }
    const SharedFuture<QString> version = *m_version;
    co_return co_await version.wait();
}

SharedFuture<> ConnectionResumeStore::fallbackLoad()
{
    // A failed load is kept like a successful one, so every later writeNow and decide of this run
    // fails with the same error instead of writing over records that could not be read.
    if (!m_fallbackLoad) {
        m_fallbackLoad = SharedFuture<>(loadFallback());
    }
    return *m_fallbackLoad;
}

QCoro::Task<> ConnectionResumeStore::loadFallback()
{
    const auto self = shared_from_this();
    const std::optional<QString> path = recoveryFilePath();
    // Without a recovery file m_fallback stays unset, which tells readRecord and writeBox that the
    // box holds the current records.
    if (!path || !QFileInfo::exists(*path)) {
        co_return;
    }
    QFile file(*path);
    if (file.size() > kRecoveryFileLimit) {
        throw FormatError(QStringLiteral("Connection resume file is too large"));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw FormatError(QStringLiteral("Invalid connection resume file"));
    }
    // One byte more than the limit is requested, so a file that grew after the size check shows up
    // as 65537 bytes and is refused instead of being cut short.
    const QByteArray content = file.read(kRecoveryFileLimit + 1);
    if (content.size() > kRecoveryFileLimit) {
        throw FormatError(QStringLiteral("Connection resume file is too large"));
    }
    // Text that doesn't parse becomes a discarded value, which is no object and so fails the
    // schema check below with the same error as a wrong schema.
    const Json document = tryParseJsonText(std::string_view(content.constData(), std::size_t(content.size())))
                              .value_or(Json(Json::value_t::discarded));
    const auto schema = document.is_object() ? document.find("schema") : document.end();
    if (!document.is_object() || schema == document.end() || !schema->is_number_integer() || schema->get<int>() != 1) {
        throw FormatError(QStringLiteral("Invalid connection resume file"));
    }
    Json fallback = Json::object();
    // Both keys are filled in, with null for a record that is absent or no map. The null matters:
    // writeBox later removes that key from the box, so an older record there can't come back.
    for (const QString &key : { connectionSessionKey(), updateConnectionResumeKey() }) {
        const auto entry = document.find(toUtf8(key));
        fallback[toUtf8(key)] = entry == document.end() ? Json(nullptr) : filterIntentRecord(*entry);
    }
    m_fallback = std::move(fallback);
}

QCoro::Task<> ConnectionResumeStore::queueWrite(QString key, std::optional<Json> record)
{
    // The step holds `self`, so the store lives until the queued write has run, even if its other
    // owners let go earlier.
    const auto self = shared_from_this();
    std::function<QCoro::Task<>()> step = [self, key, record]() { return self->writeNow(key, record); };
    const SharedFuture<> written = m_writes.enqueue<void>(std::move(step));
    co_await written.wait();
}

QCoro::Task<> ConnectionResumeStore::pendingWrites() const
{
    co_await m_writes.drained();
}

QCoro::Task<> ConnectionResumeStore::writeNow(QString key, std::optional<Json> record)
{
    const auto self = shared_from_this();
    // The load has to finish before anything is written; otherwise a write could go to the box
    // while newer records still wait in the recovery file.
    const SharedFuture<> load = fallbackLoad();
    co_await load.wait();
    const std::string name = toUtf8(key);
    // The new record enters m_fallback before the box is tried, because writeBox then writes the
    // whole of m_fallback and not its `record` argument.
    if (m_fallback) {
        (*m_fallback)[name] = record ? *record : Json(nullptr);
    }
    if (!m_fallbackOnly) {
        std::exception_ptr failure;
        try {
            co_await writeBox(key, record);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // Other failures, such as a full disk, reach the caller and leave m_fallbackOnly unset, so
        // the next write tries the box again.
        if (!isClosedFileError(failure) || !recoveryFilePath()) {
            std::rethrow_exception(failure);
        }
        // Stays set for the rest of the run: from here on each write skips the box and replaces
        // the recovery file. m_fallback stays set as well, since only writeBox resets it.
        m_fallbackOnly = true;
        // The recovery file replaces the box for both records, so the one not being written now is
        // fetched from the box as well. The new record is put in after this loop, so that the
        // box's value for the same key can't overwrite it.
        if (!m_fallback) {
            Json fallback = Json::object();
            for (const QString &recordKey : { connectionSessionKey(), updateConnectionResumeKey() }) {
                const std::optional<Json> stored = m_options.box->get(recordKey);
                fallback[toUtf8(recordKey)] = stored ? filterIntentRecord(*stored) : Json(nullptr);
            }
            m_fallback = std::move(fallback);
        }
        (*m_fallback)[name] = record ? *record : Json(nullptr);
        processConnectionLog()->record(QStringLiteral("WARNING"), QStringLiteral("update"),
            QStringLiteral("Settings file handle closed; preserving connection intent in a recovery file before "
                           "installation: ")
                + errorText(failure));
    }
    // Reached only in recovery mode, with m_fallback and a recovery path both present, as
    // writeRecoveryFile requires. Its failure goes to the caller, as there is no further place to
    // write to.
    writeRecoveryFile();
}

QCoro::Task<> ConnectionResumeStore::writeBox(QString key, std::optional<Json> record)
{
    const auto self = shared_from_this();
    const std::shared_ptr<ResumeRecordBox> box = m_options.box;
    if (!m_fallback) {
        if (record) {
            Json value = *record;
            co_await box->put(key, std::move(value));
        } else {
            co_await box->remove(key);
        }
    } else {
        // The loop runs over a copy, so its iterators don't depend on m_fallback across the
        // awaits. Both records are written, not just the one named by `key`: a session write after
        // a restart also brings back the update record.
        const Json entries = *m_fallback;
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            const QString entryKey = fromUtf8(entry.key());
            if (entry.value().is_null()) {
                co_await box->remove(entryKey);
            } else {
                Json value = entry.value();
                co_await box->put(entryKey, std::move(value));
            }
        }
    }
    // The flush must succeed before the recovery file is removed. If a put, remove or flush
    // throws, the file and m_fallback remain, and the next write moves the records again.
    co_await box->flush();
    if (m_fallback) {
        if (const std::optional<QString> path = recoveryFilePath(); path && QFileInfo::exists(*path)) {
            QFile::remove(*path);
        }
        m_fallback.reset(); // the records are back in the box
    }
}

bool ConnectionResumeStore::isClosedFileError(const std::exception_ptr &error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError &fileError) {
        // All three must hold: the error names the box's own file, its text is "File closed" in
        // whatever case, and the app itself still holds the box open. A box the app closed on
        // purpose therefore doesn't start recovery mode.
        return fileError.path() == m_options.box->filePath() && fileError.message().toLower() == u"file closed"
            && m_options.box->isOpen();
    } catch (...) {
        return false;
    }
}

void ConnectionResumeStore::writeRecoveryFile() const
{
    // Precondition: the box has a file and m_fallback is set; neither is checked here.
    const QString path = *recoveryFilePath();
    Json document = Json::object();
    document["schema"] = 1;
    // Null records are written too, so that the next load knows the record was removed.
    for (auto entry = m_fallback->begin(); entry != m_fallback->end(); ++entry) {
        document[entry.key()] = entry.value();
    }
    // Whole or not at all: a reader sees the old or the new records, never half of them.
    try {
        writeWholeFile(path, QByteArray::fromStdString(document.dump()), FileAccess::standard);
    } catch (const WholeFileError &error) {
        throw FileSystemError(wholeFileReason(error), path);
    }
}

std::optional<Json> ConnectionResumeStore::readRecord(const QString &key) const
{
    std::optional<Json> value;
    // Once m_fallback is set the box is not consulted, not even for a record that is null here,
    // since its copy may be out of date.
    if (m_fallback) {
        const auto found = m_fallback->find(toUtf8(key));
        if (found != m_fallback->end()) {
            value = *found;
        }
    } else {
        value = m_options.box->get(key);
    }
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

QCoro::Task<> ConnectionResumeStore::recordConnection(bool connected)
{
    const auto self = shared_from_this();
    // The version is asked inside the queued step, so the write keeps its place in the queue.
    std::function<QCoro::Task<>()> step = [self, connected]() -> QCoro::Task<> {
        const QString version = co_await self->version();
        Json record = Json::object();
        record["version"] = toUtf8(version);
        // The pin is read when the step runs, not when it was queued. A recordConnection(false)
        // still waiting when preserveForInstallerShutdown(true) is called therefore writes true.
        record["connected"] = self->m_pinnedConnected.value_or(connected);
        const QString key = connectionSessionKey();
        std::optional<Json> value = std::move(record);
        // Calls writeNow directly: this step already holds the queue's turn, and waiting here for
        // another queued write would never end.
        co_await self->writeNow(key, std::move(value));
    };
    const SharedFuture<> written = m_writes.enqueue<void>(std::move(step));
    co_await written.wait();
}

QCoro::Task<> ConnectionResumeStore::preserveForInstallerShutdown(bool connected)
{
    // Set at the call itself, before the write is queued, so session records whose steps run later
    // can't undo it during shutdown.
    m_pinnedConnected = connected;
    return recordConnection(connected);
}

QCoro::Task<> ConnectionResumeStore::prepareUpdate(bool connected, QString targetVersion)
{
    const auto self = shared_from_this();
    std::function<QCoro::Task<>()> step = [self, connected, targetVersion]() -> QCoro::Task<> {
        const QString version = co_await self->version();
        Json record = Json::object();
        record["sourceVersion"] = toUtf8(version);
        record["targetVersion"] = toUtf8(targetVersion);
        // The caller's value is stored as it is; a pinned value affects session records only.
        record["connected"] = connected;
        record["createdAt"] = toUtf8(formatIsoUtc(self->m_options.clock()));
        const QString key = updateConnectionResumeKey();
        std::optional<Json> value = std::move(record);
        co_await self->writeNow(key, std::move(value));
    };
    const SharedFuture<> written = m_writes.enqueue<void>(std::move(step));
    co_await written.wait();
}

QCoro::Task<> ConnectionResumeStore::cancelUpdate()
{
    // No record means removal: the key is removed from the box, or becomes null in the recovery
    // file.
    return queueWrite(updateConnectionResumeKey(), std::nullopt);
}

QCoro::Task<std::optional<bool>> ConnectionResumeStore::decide(
    bool resumeLegacyConnection, bool updated, bool updateFailed)
{
    const auto self = shared_from_this();
    const SharedFuture<> load = fallbackLoad();
    co_await load.wait();
    const QString version = co_await self->version();
    const std::optional<Json> update = readRecord(updateConnectionResumeKey());
    const std::optional<Json> session = readRecord(connectionSessionKey());
    // An update record settles the matter alone. If it is stale or doesn't fit, the answer is
    // none, and the session record is not consulted.
    if (update) {
        const std::optional<QDateTime> createdAt = parseIsoTime(textOf(*update, "createdAt"));
        bool fresh = false;
        if (createdAt) {
            // The difference is between instants, so the zones of the two times don't matter. A
            // negative age, from a clock set back since the record was written, is not fresh.
            const qint64 age = createdAt->msecsTo(m_options.clock());
            fresh = age >= 0 && age <= kUpdateRecordLifetimeMs;
        }
        if (fresh && updateFailed && textOf(*update, "sourceVersion") == version) {
            // Written by this very version before the installer that failed: the update never happened.
            co_return isExactlyTrue(*update, "connected");
        }
        // Builds are ignored here: target "1.5.0" matches a running "1.5.0+12". A record without a
        // target never matches.
        const bool sameTarget
            = update->contains("targetVersion") && releaseOf(textOf(*update, "targetVersion")) == releaseOf(version);
        // With source "1.4.0+10" and target "1.5.0", a start as "1.5.0+12" takes the recorded
        // state even without `updated`, because the version has changed. If source and running
        // version are equal, as when reinstalling the same build, only `updated` shows that an
        // installer ran.
        if (fresh && sameTarget && (updated || textOf(*update, "sourceVersion") != version)) {
            co_return isExactlyTrue(*update, "connected");
        }
        co_return std::nullopt;
    }
    if (session) {
        // Full versions are compared here, so "1.4.0+10" against "1.4.0+11" counts as a change. An
        // ordinary restart of the same version gives no opinion.
        if (updated || updateFailed || textOf(*session, "version") != version) {
            co_return isExactlyTrue(*session, "connected");
        }
        co_return std::nullopt;
    }
    // With neither record present, only the caller's legacy flag together with `updated` leads to
    // a connection.
    if (updated && resumeLegacyConnection) {
        co_return true;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> ConnectionResumeStore::takeUpdateResume(
    bool resumeLegacyConnection, bool updated, bool updateFailed)
{
    const auto self = shared_from_this();
    // Writes queued earlier must land first, or decide() could read records they are about to
    // replace.
    co_await m_writes.drained();
    const std::optional<bool> decision = co_await decide(resumeLegacyConnection, updated, updateFailed);
    // Only after the decision, since this write and the next replace what decide() reads. If
    // decide() fails, neither runs and the records stay; if one of these writes fails, the caller
    // gets its error instead of the decision.
    co_await cancelUpdate();
    co_await recordConnection(false);
    co_return decision;
}

const Provider<ConnectionResumeStore> connectionResumeStoreProvider { "connectionResumeStore",
    [](ProviderContainer &) {
        ConnectionResumeStore::Options options;
        options.box = storeResumeRecordBox(*localStore().box(QStringLiteral("settings")));
        options.versionSource = []() -> QCoro::Task<QString> {
            QString version = QCoreApplication::applicationVersion();
            if (const QCoreApplication *app = QCoreApplication::instance()) {
                // Version "1.5.0" with build "12" gives "1.5.0+12", the form releaseOf splits.
                // Without a build the plain version is used.
                const QString build = app->property("vesk.buildNumber").toString();
                if (!build.isEmpty()) {
                    version += QLatin1Char('+') + build;
                }
            }
            co_return version;
        };
        options.clock = [] { return QDateTime::currentDateTime(); };
        return std::make_shared<ConnectionResumeStore>(std::move(options));
    } };

} // namespace vesk
