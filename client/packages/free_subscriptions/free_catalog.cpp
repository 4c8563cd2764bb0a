/*
 * Keeps a list of subscriptions that is shown from a cache, replaced by a refresh and turned into
 * stored subscriptions by an import. A refresh runs fetch, parse, cache write and only then the
 * swap of the list, so a failure at one of these steps leaves the old list on show. Fetching,
 * storage and importing come in as functions. The coroutines can outlive the catalog, so they hold
 * a QPointer to it and test it after a wait before they touch members. Refresh and flush each go
 * through a shared task, while an import is guarded by a plain flag.
 */
#include "client/packages/free_subscriptions/free_catalog.h"

#include "client/core/errors/app_exception.h"

#include <QPointer>
#include <QUrl>

#include <set>

namespace vesk {

namespace {

// Values that are not strings keep their JSON spelling, so a name given as the number 42 becomes
// "42". Null turns into an empty string, which parse() then rejects like a missing field.
QString textForm(const Json &value)
{
    if (value.is_string()) {
        return fromUtf8(value.get_ref<const std::string &>());
    }
    if (value.is_null()) {
        return QString();
    }
    return fromUtf8(value.dump());
}

QString trimmedText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() ? QString() : textForm(*found).trimmed();
}

bool isWebUrl(const QString &text)
{
    // Strict mode refuses malformed text instead of repairing it. "example.com/list" parses but
    // has no scheme, so it fails the test below.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

} // namespace

Json FreeSubscription::toJson() const
{
    Json object = Json::object();
    object["id"] = id;
    object["name"] = toUtf8(name);
    object["url"] = toUtf8(url);
    return object;
}

std::vector<FreeSubscription> FreeSubscription::parse(const Json &value)
{
    if (!value.is_array()) {
        throw FormatError(QStringLiteral("Invalid subscription catalog"));
    }
    std::vector<FreeSubscription> entries;
    std::set<qint64> seen;
    for (const Json &element : value) {
        if (!element.is_object()) {
            continue;
        }
        const auto id = element.find("id");
        // Only JSON integers count: 5.0 and "5" are both skipped. The type test must come before
        // get(), which would throw on a string and so lose the whole list instead of one entry.
        if (id == element.end() || !id->is_number_integer() || id->get<qint64>() <= 0) {
            continue;
        }
        FreeSubscription entry { id->get<qint64>(), trimmedText(element, "name"), trimmedText(element, "url") };
        // The insert stands last so that an entry with a bad name or URL does not claim its id: of
        // {1, no name} and {1, "A"}, the second is kept.
        if (entry.name.isEmpty() || !isWebUrl(entry.url) || !seen.insert(entry.id).second) {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The write chain starts out completed, so the first flush has nothing to wait for.
FreeSubscriptionCatalog::FreeSubscriptionCatalog(FetchFunction fetch, ReadFunction read, WriteFunction write)
    : m_fetch(std::move(fetch))
    , m_read(std::move(read))
    , m_write(std::move(write))
    , m_writeChain(SharedFuture<>::completed())
{
    try {
        const std::optional<Json> cached = m_read(QString::fromLatin1(kCatalogKey));
        // The cache passes through the same checks as a fetched list, so stored entries that break
        // the rules are dropped here too.
        m_entries = FreeSubscription::parse(cached.value_or(Json::array()));
    } catch (...) {
        m_entries.clear(); // a broken cache shows as an empty list, without an error
    }
}

FreeSubscriptionCatalog::~FreeSubscriptionCatalog() = default;

void FreeSubscriptionCatalog::notify()
{
    if (!m_disposed) {
        Q_EMIT changed();
    }
}

void FreeSubscriptionCatalog::dispose()
{
    if (m_disposed) {
        return;
    }
    Q_EMIT disposing();
    m_disposed = true;
    // Drops the listeners of changed() only; connections to disposing() stay.
    disconnect(this, &Notifier::changed, nullptr, nullptr);
}

QCoro::Task<> FreeSubscriptionCatalog::refresh()
{
    QPointer<FreeSubscriptionCatalog> self(this);
    // Holds the guarded pointer, not a bare this, so a start that comes after the catalog is gone
    // does nothing.
    std::function<QCoro::Task<>()> start = [self]() -> QCoro::Task<> {
        if (self) {
            auto run = self->runRefresh();
            co_await std::move(run);
        }
    };
    auto shared = m_refresh.run(start);
    co_await std::move(shared);
}

QCoro::Task<> FreeSubscriptionCatalog::runRefresh()
{
    QPointer<FreeSubscriptionCatalog> self(this);
    m_loading = true;
    m_errorKind.reset();
    notify();
    try {
        auto fetching = m_fetch();
        const Json raw = co_await std::move(fetching);
        std::vector<FreeSubscription> parsed = FreeSubscription::parse(raw);
        Json cached = Json::array();
        // Writes the parsed entries back out, not the raw reply, so rejected entries and unknown
        // fields don't reach the cache.
        for (const FreeSubscription &entry : parsed) {
            cached.push_back(entry.toJson());
        }
        if (!self) {
            co_return;
        }
        auto writing = m_write(QString::fromLatin1(kCatalogKey), std::move(cached));
        co_await std::move(writing);
        if (!self) {
            co_return;
        }
        m_entries = std::move(parsed); // only once the cache holds the same list
    } catch (...) {
        if (!self) {
            co_return;
        }
        // Fetch, format and write errors all end here under one kind; m_entries still holds the
        // previous list.
        m_errorKind = QStringLiteral("catalog");
    }
    m_loading = false;
    notify();
    // Runs after success and failure alike. The refresh does not wait for this flush.
    QCoro::connect(flush(), this, [] {});
}

QCoro::Task<std::map<qint64, FreeImportResult>> FreeSubscriptionCatalog::importEntries(
    std::vector<FreeSubscription> entries, ExistingUrlsFunction existingUrls, ResultCallback onResult,
    ImportFunction import)
{
    std::map<qint64, FreeImportResult> results;
    if (m_importing) {
        co_return results;
    }
    // The loop works on parameters and locals alone, so it carries on to the last entry even if
    // the catalog is destroyed; only the flag and the signal need the object.
    QPointer<FreeSubscriptionCatalog> self(this);
    m_importing = true;
    notify();
    try {
        for (const FreeSubscription &entry : entries) {
            FreeImportResult result;
            try {
                // Asked afresh for each entry, so a URL stored by an earlier step of this run can
                // be seen as existing by a later one.
                QStringList existing = existingUrls();
                for (QString &url : existing) {
                    url = url.trimmed();
                }
                if (existing.contains(entry.url.trimmed())) {
                    result = FreeImportResult { FreeImportStatus::existing, 0 };
                } else {
                    auto importing = import(entry);
                    const int count = co_await std::move(importing);
                    if (count < 1) {
                        // Thrown only to reach the catch below, which records an import of zero
                        // nodes as failed and lets the loop go on.
                        throw FormatError(QStringLiteral("No supported nodes"));
                    }
                    result = FreeImportResult { FreeImportStatus::added, count };
                }
            } catch (...) {
                result = FreeImportResult { FreeImportStatus::failed, 0 };
            }
            // With a repeated id the map keeps the last result, while the callback hears of each
            // one.
            results[entry.id] = result;
            if (onResult) {
                onResult(entry.id, result);
            }
        }
    } catch (...) {
        // Reached when onResult throws, since the inner try absorbs what existingUrls and import
        // throw. The flag must be cleared before the rethrow, or later imports would return an
        // empty map.
        if (self) {
            m_importing = false;
            notify();
        }
        throw;
    }
    if (self) {
        m_importing = false;
        notify();
    }
    co_return results;
}

QCoro::Task<> FreeSubscriptionCatalog::flush()
{
    QPointer<FreeSubscriptionCatalog> self(this);
    std::function<QCoro::Task<>()> start = [self]() -> QCoro::Task<> {
        if (self) {
            auto run = self->runFlush();
            co_await std::move(run);
        }
    };
    auto shared = m_flush.run(start);
    co_await std::move(shared);
}

QCoro::Task<> FreeSubscriptionCatalog::runFlush()
{
    // Chained after the previous chained write; the chain itself swallows failures so that one failed
    // write never blocks the next, while this caller still sees its own.
    SharedFuture<> previous = m_writeChain;
    WriteFunction write = m_write;
    // Copies the write function and leaves out this, so a queued write does not depend on the
    // catalog's lifetime. The captures live in the closure, so step has to stay alive until its
    // coroutine ends.
    std::function<QCoro::Task<>()> step = [previous, write]() -> QCoro::Task<> {
        auto waiting = previous.waitFor(std::chrono::milliseconds(-1));
        co_await std::move(waiting);
        auto writing = write(QString::fromLatin1(kOutboxKey), Json::array());
        co_await std::move(writing);
    };
    SharedFuture<> mine(step());
    // This coroutine does not suspend between reading the chain and replacing it, so a later run
    // queues behind this write and not beside it.
    m_writeChain = mine;
    auto waiting = mine.wait();
    co_await std::move(waiting);
}

} // namespace vesk
