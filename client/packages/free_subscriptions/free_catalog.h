#pragma once

#include "client/core/async/shared_task.h"
#include "client/core/state/notifier.h"
#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace vesk {

// One free subscription on offer: id above 0 and unique in the catalog, a trimmed non-empty name, a
// trimmed http(s) URL with a host.
struct FreeSubscription {
    qint64 id = 0;
    QString name;
    QString url;

    Json toJson() const; // {"id", "name", "url"}
    // The valid entries of a raw list, in order; the first entry of an id wins. FormatError "Invalid
    // subscription catalog" when the value is not a list.
    static std::vector<FreeSubscription> parse(const Json &value);

    bool operator==(const FreeSubscription &) const = default;
};

enum class FreeImportStatus { added, existing, failed };

struct FreeImportResult {
    FreeImportStatus status = FreeImportStatus::failed;
    int nodeCount = 0; // nodes imported for `added`, else 0

    bool operator==(const FreeImportResult &) const = default;
};

// The makers' free subscriptions as last fetched, cached in the settings store so that the list shows
// at once on the next start, and turned into stored subscriptions through the host's import function.
// It never fetches on its own. Event-loop thread only; emits changed() after every change of its
// readable state, never after dispose().
class FreeSubscriptionCatalog : public Notifier {
    Q_OBJECT
public:
    static constexpr const char *kCatalogKey = "free_subscriptions.catalog.v1";
    static constexpr const char *kOutboxKey = "free_subscriptions.outbox.v1";

    using FetchFunction = std::function<QCoro::Task<Json>()>;
    using ReadFunction = std::function<std::optional<Json>(const QString &key)>;
    using WriteFunction = std::function<QCoro::Task<>(QString key, Json list)>;
    using ExistingUrlsFunction = std::function<QStringList()>;
    using ResultCallback = std::function<void(qint64 id, FreeImportResult result)>;
    using ImportFunction = std::function<QCoro::Task<int>(FreeSubscription entry)>;

    // Reads the cached list through `read`; a missing or broken cache leaves the list empty.
    FreeSubscriptionCatalog(FetchFunction fetch, ReadFunction read, WriteFunction write);
    ~FreeSubscriptionCatalog() override;

    const std::vector<FreeSubscription> &entries() const { return m_entries; }
    bool isLoading() const { return m_loading; }
    bool isImporting() const { return m_importing; }
    // "catalog" after a failed refresh, else none.
    const std::optional<QString> &errorKind() const { return m_errorKind; }

    // Fetches the catalog again (single flight). Never fails: a failure shows as errorKind().
    QCoro::Task<> refresh();
    // Imports the entries one after the other. While an import runs, a second call returns an empty map.
    QCoro::Task<std::map<qint64, FreeImportResult>> importEntries(std::vector<FreeSubscription> entries,
        ExistingUrlsFunction existingUrls, ResultCallback onResult, ImportFunction import);
    // Writes the outbox empty (single flight, serialised with the other chained writes). A failed write
    // reaches the caller and does not block later ones.
    QCoro::Task<> flush();
    // Sets the disposed flag (emitting disposing() first, so owners stop their timers), then drops the
    // listeners.
    void dispose();

Q_SIGNALS:
    void disposing();

private:
    QCoro::Task<> runRefresh();
    QCoro::Task<> runFlush();
    void notify();

    FetchFunction m_fetch;
    ReadFunction m_read;
    WriteFunction m_write;
    std::vector<FreeSubscription> m_entries;
    bool m_loading = false;
    bool m_importing = false;
    std::optional<QString> m_errorKind;
    bool m_disposed = false;
    SharedTask<> m_refresh;
    SharedTask<> m_flush;
    SharedFuture<> m_writeChain;
};

} // namespace vesk
