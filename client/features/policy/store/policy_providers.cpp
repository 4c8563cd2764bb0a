/*
 * Wires the notifiers that hold the policy state. The stored id seeds the active and the selected
 * id, which then change apart from each other; each is combined with the policy list by a lookup
 * that gives a whole policy. The selected id and its lookup drive the editor's draft, and the
 * draft drives the dirty flag. Updates travel along this chain through changed(), while the
 * callbacks that read ids or policies back hold weak pointers and so keep nothing alive.
 */
#include "client/features/policy/store/policy_providers.h"

#include "client/core/language/app_language.h"
#include "client/core/storage/app_storage.h"

#include <algorithm>

namespace vesk {
namespace {

// The stored active id; a value that is not an integer counts as none (the list repairs it).
std::optional<qint64> storedPolicyId(ProviderContainer &container)
{
    try {
        return container.read(appStorageProvider)->lastPolicyId();
    } catch (const TypeError &) {
        return std::nullopt;
    }
}

} // namespace

PolicyLookupNotifier::PolicyLookupNotifier(
    std::shared_ptr<PolicyListNotifier> list, std::shared_ptr<PolicyIdNotifier> id)
    : m_list(std::move(list))
    , m_id(std::move(id))
{
    connect(m_list.get(), &Notifier::changed, this, &PolicyLookupNotifier::refresh);
    connect(m_id.get(), &Notifier::changed, this, &PolicyLookupNotifier::refresh);
    // The list may already be loaded and would then send no changed() for it, so the first value
    // is computed here.
    refresh();
}

void PolicyLookupNotifier::refresh()
{
    const std::vector<Policy> list = m_list->policies();
    const std::optional<qint64> id = m_id->value();
    std::optional<Policy> found;
    const auto match
        = std::find_if(list.begin(), list.end(), [&id](const Policy &policy) { return id && policy.id == id; });
    if (match != list.end()) {
        found = *match;
    } else if (!list.empty()) {
        // With policies 1, 2 and 1001 and the id 1005 the result is policy 1. m_id keeps 1005, so
        // the lookup moves to that policy once the list contains it.
        found = list.front();
    }
    // A new list that leaves this policy as it was, say after another one was deleted, wakes no
    // listener.
    if (found == m_value) {
        return;
    }
    m_value = std::move(found);
    Q_EMIT changed();
}

const Provider<PolicyIdNotifier> activePolicyIdProvider { "activePolicyId",
    [](ProviderContainer &container) { return std::make_shared<PolicyIdNotifier>(storedPolicyId(container)); } };

const Provider<PolicyListNotifier> policyListProvider { "policyList",
    [](ProviderContainer &container) {
        // Lets remove() ask for the id of the moment. Once the notifier is gone there is no active
        // id, and remove() falls back to the first policy.
        std::weak_ptr<PolicyIdNotifier> active = container.read(activePolicyIdProvider);
        return std::make_shared<PolicyListNotifier>(container.read(appStorageProvider),
            container.read(appLanguageProvider), [active]() -> std::optional<qint64> {
                const auto id = active.lock();
                return id ? id->value() : std::nullopt;
            });
    } };

const Provider<PolicyLookupNotifier> activePolicyProvider { "activePolicy", [](ProviderContainer &container) {
                                                               return std::make_shared<PolicyLookupNotifier>(
                                                                   container.read(policyListProvider),
                                                                   container.read(activePolicyIdProvider));
                                                           } };

const Provider<PolicyIdNotifier> activatingPolicyIdProvider { "activatingPolicyId",
    [](ProviderContainer &) { return std::make_shared<PolicyIdNotifier>(std::nullopt); } };

const Provider<PolicyIdNotifier> selectedPolicyIdProvider { "selectedPolicyId",
    [](ProviderContainer &container) { return std::make_shared<PolicyIdNotifier>(storedPolicyId(container)); } };

const Provider<PolicyLookupNotifier> selectedPolicyProvider { "selectedPolicy", [](ProviderContainer &container) {
                                                                 return std::make_shared<PolicyLookupNotifier>(
                                                                     container.read(policyListProvider),
                                                                     container.read(selectedPolicyIdProvider));
                                                             } };

const Provider<PolicyDraftNotifier> policyDraftProvider { "policyDraft",
    [](ProviderContainer &container) {
        const std::shared_ptr<PolicyIdNotifier> selectedId = container.read(selectedPolicyIdProvider);
        const std::shared_ptr<PolicyLookupNotifier> selected = container.read(selectedPolicyProvider);
        std::weak_ptr<PolicyIdNotifier> weakId = selectedId;
        std::weak_ptr<PolicyLookupNotifier> weakSelected = selected;
        auto draft = std::make_shared<PolicyDraftNotifier>(
            [weakId]() -> std::optional<qint64> {
                const auto id = weakId.lock();
                return id ? id->value() : std::nullopt;
            },
            [weakSelected]() -> std::optional<Policy> {
                const auto policy = weakSelected.lock();
                return policy ? policy->value() : std::nullopt;
            });
        PolicyDraftNotifier *raw = draft.get();
        // Reading selectedPolicyProvider above has connected its lookup to this id first. Qt calls
        // directly connected slots in the order of connection, so the lookup already holds the new
        // policy when rebuild() asks for it.
        QObject::connect(selectedId.get(), &Notifier::changed, raw, [raw] { raw->rebuild(); });
        // Needed as well: the policy can change under the same id, for instance when the list
        // finishes loading or the policy is saved.
        QObject::connect(selected.get(), &Notifier::changed, raw, [raw] { raw->rebuild(); });
        return draft;
    } };

const Provider<ValueNotifier<bool>> policyDirtyProvider { "policyDirty",
    [](ProviderContainer &container) {
        const std::shared_ptr<PolicyDraftNotifier> draft = container.read(policyDraftProvider);
        auto dirty = std::make_shared<ValueNotifier<bool>>(draft->isDirty());
        ValueNotifier<bool> *raw = dirty.get();
        PolicyDraftNotifier *source = draft.get();
        // changed() tells of later changes only, so the flag starts from isDirty() above. With raw
        // as the context, the connection ends when either object is destroyed, and neither pointer
        // is used after that.
        QObject::connect(source, &Notifier::changed, raw, [raw, source] { raw->setValue(source->isDirty()); });
        return dirty;
    } };

} // namespace vesk
