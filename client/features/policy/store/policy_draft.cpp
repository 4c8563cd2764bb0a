/*
 * Keeps the policy being edited beside the baseline it started from. PolicyDraft is a pair of
 * shared immutable policies, and each edit makes a new pair; PolicyDraftNotifier holds the current
 * one and passes replacements through set, which emits changed. rebuild follows the selection
 * without losing unsaved edits, and markSaved joins the result of a save with edits made since.
 */
#include "client/features/policy/store/policy_draft.h"

namespace vesk {
namespace {

// The rule's id is left out, so rules that differ only in id do not make a draft dirty.
bool sameRuleContent(const Rule &a, const Rule &b)
{
    return a.type == b.type && a.matchValue == b.matchValue && a.action == b.action && a.dnsMode == b.dnsMode
        && a.network == b.network && a.port == b.port;
}

} // namespace

PolicyDraft PolicyDraft::clean(Policy policy)
{
    // One object serves as both draft and baseline, so a clean draft costs a single copy.
    auto shared = std::make_shared<const Policy>(std::move(policy));
    return PolicyDraft(shared, shared);
}

PolicyDraft PolicyDraft::withDraft(Policy edited) const
{
    // The baseline pointer is handed on as it is, so successive edits keep the baseline markSaved
    // asks about.
    return PolicyDraft(std::make_shared<const Policy>(std::move(edited)), m_baseline);
}

PolicyDraft PolicyDraft::rebased(Policy saved, Policy edited) const
{
    return PolicyDraft(
        std::make_shared<const Policy>(std::move(edited)), std::make_shared<const Policy>(std::move(saved)));
}

bool PolicyDraft::isDirty() const
{
    const Policy &edited = *m_draft;
    const Policy &base = *m_baseline;
    // A policy without an id has never been stored, so it is dirty even when nothing differs.
    // Equal rule counts also keep the indexing below in range.
    if (!edited.id || edited.name != base.name || edited.description != base.description || edited.emoji != base.emoji
        || edited.rules.size() != base.rules.size()) {
        return true;
    }
    // Rules are compared by position, so a mere reordering counts as a change.
    for (std::size_t i = 0; i < edited.rules.size(); ++i) {
        if (!sameRuleContent(edited.rules[i], base.rules[i])) {
            return true;
        }
    }
    return false;
}

PolicyDraftNotifier::PolicyDraftNotifier(
    std::function<std::optional<qint64>()> selectedId, std::function<std::optional<Policy>()> selectedPolicy)
    : m_selectedId(std::move(selectedId))
    , m_selectedPolicy(std::move(selectedPolicy))
{
    // Calls both functions at once, so whatever they rely on must already exist when the notifier
    // is constructed.
    rebuild();
}

void PolicyDraftNotifier::set(std::optional<PolicyDraft> draft)
{
    m_draft = std::move(draft);
    Q_EMIT changed();
}

void PolicyDraftNotifier::rebuild()
{
    const std::optional<qint64> selectedId = m_selectedId();
    const std::optional<Policy> selected = m_selectedPolicy();
    // Unsaved edits survive when the selected id is the one last seen, or when the newly selected
    // policy is the one being edited. With a dirty draft of policy 5, moving the selection from 5
    // to 7 replaces it by a clean 7.
    if (m_draft && m_draft->isDirty()) {
        const bool sameSelection = selectedId == m_seenSelectedId;
        const bool editsSelected = m_draft->draft().id && selected && m_draft->draft().id == selected->id;
        if (sameSelection || editsSelected) {
            return;
        }
    }
    // Recorded before set emits, so a listener that calls rebuild again already finds the new id.
    m_seenSelectedId = selectedId;
    set(selected ? std::optional<PolicyDraft>(PolicyDraft::clean(*selected)) : std::nullopt);
}

void PolicyDraftNotifier::discard()
{
    // Reads the selected policy afresh, whereas undo works from the current draft alone.
    const std::optional<Policy> selected = m_selectedPolicy();
    set(selected ? std::optional<PolicyDraft>(PolicyDraft::clean(*selected)) : std::nullopt);
}

void PolicyDraftNotifier::undo()
{
    if (!m_draft) {
        return;
    }
    set(m_draft->reverted());
}

void PolicyDraftNotifier::startNew(Policy policy)
{
    set(PolicyDraft::clean(std::move(policy)));
}

void PolicyDraftNotifier::update(Policy policy)
{
    if (!m_draft) {
        return;
    }
    set(m_draft->withDraft(std::move(policy)));
}

void PolicyDraftNotifier::editRules(const std::function<void(std::vector<Rule> &)> &edit)
{
    if (!m_draft) {
        return;
    }
    // The draft's policy is immutable and shared, so the edit is made on a copy.
    Policy edited = m_draft->draft();
    edit(edited.rules);
    set(m_draft->withDraft(std::move(edited)));
}

void PolicyDraftNotifier::addRule(Rule rule)
{
    editRules([&rule](std::vector<Rule> &rules) { rules.push_back(std::move(rule)); });
}

void PolicyDraftNotifier::reorder(int oldIndex, int newIndex)
{
    if (!m_draft) {
        return;
    }
    const int count = m_draft->draft().ruleCount();
    if (oldIndex < 0 || oldIndex >= count || newIndex < 0 || newIndex > count) {
        return;
    }
    editRules([oldIndex, newIndex](std::vector<Rule> &rules) {
        Rule moved = rules[static_cast<std::size_t>(oldIndex)];
        rules.erase(rules.begin() + oldIndex);
        // newIndex is a gap in the list before removal, so it drops by one when the rule moves
        // down. In [a,b,c,d], moving 1 to 3 erases b and inserts it at 2, giving [a,c,b,d];
        // newIndex 4 puts it last.
        const int target = oldIndex < newIndex ? newIndex - 1 : newIndex;
        rules.insert(rules.begin() + target, std::move(moved));
    });
}

void PolicyDraftNotifier::deleteRule(const QString &ruleId)
{
    editRules([&ruleId](std::vector<Rule> &rules) {
        std::erase_if(rules, [&ruleId](const Rule &rule) { return rule.id == ruleId; });
    });
}

void PolicyDraftNotifier::updateRule(const QString &ruleId, const Rule &rule)
{
    editRules([&ruleId, &rule](std::vector<Rule> &rules) {
        for (Rule &current : rules) {
            if (current.id == ruleId) {
                // The whole rule is replaced, its id included, so `rule` should carry ruleId if it
                // is to be found again.
                current = rule;
            }
        }
    });
}

bool PolicyDraftNotifier::markSaved(const Policy &saved, const PolicyDraft &savedDraft)
{
    // A different baseline means the draft was replaced while the save ran, so the result does not
    // concern it and the draft is left alone.
    if (!m_draft || !m_draft->hasSameBaselineAs(savedDraft)) {
        return false;
    }
    // If nothing changed since the save began, the saved policy becomes the clean draft. Otherwise
    // the later edits stay on top of the saved baseline and take its id, which a new policy did
    // not have yet.
    if (m_draft->isSameAs(savedDraft)) {
        set(PolicyDraft::clean(saved));
        return true;
    }
    set(m_draft->rebased(saved, m_draft->draft().copyWith({ .id = saved.id })));
    return true;
}

} // namespace vesk
