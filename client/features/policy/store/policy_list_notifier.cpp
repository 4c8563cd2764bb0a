/*
 * Builds the policy list from two arrays in the settings box, the edits of built-ins and the
 * custom policies, and keeps it in m_state. Each load runs as a coroutine with a generation token,
 * and a load whose token is no longer current leaves the state alone. save() and remove() wait for
 * the latest load, write the box and then publish a changed copy of the list; restoreBuiltins()
 * writes first and builds the list afresh. These coroutines can outlive the notifier, so they hold
 * the storage themselves and check a QPointer before touching members after a wait.
 */
#include "client/features/policy/store/policy_list_notifier.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/desktop_i18n.h"
#include "client/core/language/app_language.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/shared/record_fields.h"
#include "client/features/policy/store/builtin_policies.h"

#include <QPointer>

#include <algorithm>

namespace vesk {
namespace {

// The stored list under `key`, or an empty list when the key is missing or holds anything else.
Json storedList(const Box &box, QLatin1String key)
{
    std::optional<Json> value = box.get(key);
    if (value && value->is_array()) {
        return std::move(*value);
    }
    return Json::array();
}

std::optional<qint64> storedId(const Json &entry)
{
    return record_fields::readInteger(entry, "id", "Policy");
}

// The stored edits of built-ins, by id in first-stored order (a later edit of an id replaces it).
std::vector<Policy> storedOverrides(const Box &box)
{
    std::vector<Policy> overrides;
    for (const Json &entry : storedList(box, policy_keys::kBuiltinOverrides)) {
        if (!entry.is_object()) {
            continue;
        }
        Policy policy = Policy::fromJson(entry);
        if (!policy.isBuiltin || !policy.id) {
            continue;
        }
        const auto same = std::find_if(
            overrides.begin(), overrides.end(), [&policy](const Policy &other) { return other.id == policy.id; });
        // Stored ids 2, 3, 2 give two overrides: the second 2 takes the place of the first, and 3
        // stays behind it.
        if (same != overrides.end()) {
            *same = std::move(policy);
        } else {
            overrides.push_back(std::move(policy));
        }
    }
    return overrides;
}

std::vector<Policy> storedCustomPolicies(const Box &box)
{
    std::vector<Policy> custom;
    for (const Json &entry : storedList(box, policy_keys::kCustomPolicies)) {
        if (!entry.is_object()) {
            continue;
        }
        Policy policy = Policy::fromJson(entry);
        // An entry flagged as built-in is dropped here, so this key cannot add a second copy of a
        // built-in. Entries that share an id are not merged.
        if (!policy.isBuiltin) {
            custom.push_back(std::move(policy));
        }
    }
    return custom;
}

// The built-ins of the language, each replaced by its stored edit, then the custom policies.
std::vector<Policy> fetchPolicies(const Box &box, const QString &language)
{
    const std::vector<Policy> overrides = storedOverrides(box);
    std::vector<Policy> list;
    for (Policy &builtin : builtinPoliciesForLanguage(language)) {
        const auto edit = std::find_if(
            overrides.begin(), overrides.end(), [&builtin](const Policy &other) { return other.id == builtin.id; });
        // The edit replaces the whole policy, so an edited built-in shows its stored name and
        // description whatever the UI language. An edit whose id matches no built-in is left out.
        list.push_back(edit != overrides.end() ? *edit : std::move(builtin));
    }
    for (Policy &policy : storedCustomPolicies(box)) {
        list.push_back(std::move(policy));
    }
    return list;
}

bool hasId(const std::vector<Policy> &list, std::optional<qint64> id)
{
    // Policies may lack an id, and two empty optionals compare equal; without the first test a
    // missing id would match such a policy.
    return id && std::any_of(list.begin(), list.end(), [id](const Policy &policy) { return policy.id == id; });
}

} // namespace

PolicyListNotifier::PolicyListNotifier(std::shared_ptr<AppStorage> storage,
    std::shared_ptr<AppLanguageNotifier> language, std::function<std::optional<qint64>()> activePolicyId)
    : m_storage(std::move(storage))
    , m_language(std::move(language))
    , m_activePolicyId(std::move(activePolicyId))
{
    connect(m_language.get(), &Notifier::changed, this, [this] { reload(); });
    // QCoro tasks start running at the call, so when the stored id needs no repair the list is
    // already in m_state when the constructor returns.
    reload();
}

std::vector<Policy> PolicyListNotifier::policies() const
{
    const std::vector<Policy> *list = m_state.valueOrNull();
    return list ? *list : std::vector<Policy>();
}

QCoro::Task<std::vector<Policy>> PolicyListNotifier::loaded() const
{
    // The copy lives in the coroutine frame: a reload that replaces m_load, or the end of the
    // notifier, does not disturb this wait. A reload started later is not waited for.
    const SharedFuture<std::vector<Policy>> load = m_load;
    co_return co_await load.wait();
}

QString PolicyListNotifier::language() const
{
    return m_language->language();
}

void PolicyListNotifier::reload()
{
    const Generation::Token token = m_generation.next();
    m_load = SharedFuture<std::vector<Policy>>(build(token));
}

QCoro::Task<std::vector<Policy>> PolicyListNotifier::build(Generation::Token token)
{
    QPointer<PolicyListNotifier> self(this);
    try {
        const Box &box = m_storage->box();
        std::vector<Policy> list = fetchPolicies(box, language());
        // Repair an active id that names no policy (a deleted custom policy, or nothing stored yet).
        const std::optional<Json> stored = box.get(QString(settings_keys::kLastPolicyId));
        // A stored "3" or 3.0 is not an integer, so it counts as no id and is replaced below.
        const std::optional<qint64> lastId
            = stored && stored->is_number_integer() ? std::optional<qint64>(stored->get<qint64>()) : std::nullopt;
        if (!hasId(list, lastId)) {
            const std::shared_ptr<AppStorage> storage = m_storage;
            // With 1004 stored and no policy 1004 in the list, the first policy's id is written.
            // front() needs a list that is not empty, which the built-ins provide.
            co_await storage->setLastPolicyId(list.front().id);
            if (!self) {
                co_return list;
            }
            // Read again: a save may have landed while the write was pending.
            list = fetchPolicies(m_storage->box(), language());
        }
        if (m_generation.isCurrent(token)) {
            m_state = AsyncValue<std::vector<Policy>>::data(list);
            Q_EMIT changed();
        }
        co_return list;
    } catch (...) {
        // self is tested first because m_generation is a member. The error is thrown on in either
        // case, so whoever waits in loaded() receives it too.
        if (self && m_generation.isCurrent(token)) {
            m_state = AsyncValue<std::vector<Policy>>::error(std::current_exception());
            Q_EMIT changed();
        }
        throw;
    }
}

// Replaces the state but not m_load, so after a save loaded() still completes with the list read
// by the last load, while policies() has the new one.
void PolicyListNotifier::publish(std::vector<Policy> policies)
{
    m_state = AsyncValue<std::vector<Policy>>::data(std::move(policies));
    Q_EMIT changed();
}

QCoro::Task<Policy> PolicyListNotifier::save(Policy policy)
{
    QPointer<PolicyListNotifier> self(this);
    const std::shared_ptr<AppStorage> storage = m_storage;
    // A failed load throws here, before anything is written.
    co_await loaded();
    if (!self) {
        throw StateError(QStringLiteral("The policy list is gone"));
    }
    Box &box = storage->box();

    if (policy.isBuiltin) {
        std::vector<Policy> current = policies();
        const auto place = std::find_if(current.begin(), current.end(),
            [&policy](const Policy &other) { return other.isBuiltin && policy.id && other.id == policy.id; });
        if (place == current.end()) {
            throw FormatError(QStringLiteral("Unknown built-in policy"));
        }
        std::vector<Policy> overrides = storedOverrides(box);
        const auto older = std::find_if(
            overrides.begin(), overrides.end(), [&policy](const Policy &other) { return other.id == policy.id; });
        if (older != overrides.end()) {
            *older = policy;
        } else {
            overrides.push_back(policy);
        }
        // The array is written from the parsed overrides, so entries that storedOverrides()
        // skipped or merged disappear from the box with this write.
        Json list = Json::array();
        for (const Policy &edit : overrides) {
            list.push_back(edit.toJson());
        }
        const QString key(policy_keys::kBuiltinOverrides);
        co_await box.put(key, std::move(list));
        if (self) {
            *place = policy;
            publish(std::move(current));
        }
        co_return policy;
    }

    Json stored = storedList(box, policy_keys::kCustomPolicies);
    qint64 largest = 1000;
    for (const Json &entry : stored) {
        // Ids 1001 and 1004 give 1005 to a new policy, so the gap is not filled; with no custom
        // policy stored it gets 1001. An entry without an id counts as 0.
        if (entry.is_object() && !Policy::fromJson(entry).isBuiltin) {
            largest = std::max(largest, storedId(entry).value_or(0));
        }
    }
    const bool isNew = !policy.id;
    Policy saved
        = policy.copyWith({ .id = isNew ? std::optional<qint64>(largest + 1) : policy.id, .isBuiltin = false });
    const auto storedEntry = std::find_if(stored.begin(), stored.end(),
        [&saved](const Json &entry) { return entry.is_object() && storedId(entry) == saved.id; });
    // A new policy is appended even if an entry has its id, which can happen because entries
    // flagged as built-in are left out of the search for the largest. A policy with an id that is
    // not stored is appended under that id.
    if (!isNew && storedEntry != stored.end()) {
        *storedEntry = saved.toJson();
    } else {
        stored.push_back(saved.toJson());
    }
    const QString key(policy_keys::kCustomPolicies);
    co_await box.put(key, std::move(stored));
    // The list is read after the write, so changes published while it was pending are kept.
    if (self) {
        std::vector<Policy> current = policies();
        const auto listed = std::find_if(current.begin(), current.end(),
            [&saved](const Policy &other) { return !other.isBuiltin && other.id == saved.id; });
        if (!isNew && listed != current.end()) {
            *listed = saved;
        } else {
            current.push_back(saved);
        }
        publish(std::move(current));
    }
    co_return saved;
}

QCoro::Task<> PolicyListNotifier::remove(qint64 id)
{
    QPointer<PolicyListNotifier> self(this);
    const std::shared_ptr<AppStorage> storage = m_storage;
    co_await loaded();
    if (!self) {
        throw StateError(QStringLiteral("The policy list is gone"));
    }
    std::vector<Policy> current = policies();
    if (std::any_of(current.begin(), current.end(),
            [id](const Policy &policy) { return policy.isBuiltin && policy.id == id; })) {
        throw FormatError(QStringLiteral("Built-in policies cannot be deleted"));
    }
    std::optional<qint64> active = m_activePolicyId ? m_activePolicyId() : std::nullopt;
    // An id that names no policy makes the first one count as active, the same rule as in
    // PolicyLookupNotifier, so in that case the first policy is the one that cannot be deleted.
    if (!hasId(current, active)) {
        active = current.empty() ? std::nullopt : current.front().id;
    }
    if (active == id) {
        throw StateError(DesktopI18n::key(QStringLiteral("policy.switchBeforeDelete")));
    }

    Box &box = storage->box();
    const Json stored = storedList(box, policy_keys::kCustomPolicies);
    Json kept = Json::array();
    for (const Json &entry : stored) {
        if (!(entry.is_object() && storedId(entry) == id)) {
            kept.push_back(entry);
        }
    }
    if (kept.size() != stored.size()) {
        const QString key(policy_keys::kCustomPolicies);
        co_await box.put(key, std::move(kept));
    }
    if (self) {
        const auto removed = std::remove_if(current.begin(), current.end(),
            [id](const Policy &policy) { return !policy.isBuiltin && policy.id == id; });
        if (removed != current.end()) {
            current.erase(removed, current.end());
            publish(std::move(current));
        }
    }
}

QCoro::Task<> PolicyListNotifier::restoreBuiltins()
{
    QPointer<PolicyListNotifier> self(this);
    const std::shared_ptr<AppStorage> storage = m_storage;
    Json empty = Json::array();
    const QString key(policy_keys::kBuiltinOverrides);
    co_await storage->box().put(key, std::move(empty));
    if (!self) {
        co_return;
    }
    // Language and custom policies are read after the write, so a language change or a save that
    // landed meanwhile is included.
    std::vector<Policy> list = builtinPoliciesForLanguage(language());
    for (Policy &policy : storedCustomPolicies(storage->box())) {
        list.push_back(std::move(policy));
    }
    publish(std::move(list));
}

} // namespace vesk
