#pragma once

#include "client/core/state/notifier.h"
#include "client/features/policy/models/policy.h"

#include <memory>
#include <optional>

namespace vesk {

// The policy being edited (`draft`) and the policy as last loaded or saved (`baseline`). A value
// type whose copies share the two policies: whether two drafts hold the very same baseline (or are
// the very same draft) is a question of identity, not of equal content.
class PolicyDraft {
public:
    // Edited policy and baseline are both `policy` (a policy without id is dirty all the same).
    static PolicyDraft clean(Policy policy);
    // The same baseline with another edited policy.
    PolicyDraft withDraft(Policy edited) const;
    // Edited policy and baseline are both the current baseline (the very same one).
    PolicyDraft reverted() const { return PolicyDraft(m_baseline, m_baseline); }
    // `saved` as the new baseline, with `edited` as the edited policy.
    PolicyDraft rebased(Policy saved, Policy edited) const;

    const Policy &draft() const { return *m_draft; }
    const Policy &baseline() const { return *m_baseline; }

    // Unsaved: the edited policy has no id, or its name, description or emoji differ from the
    // baseline's, or its rules differ in number or, at some position, in type, value, action, DNS
    // mode, network or port. Rule ids and the built-in flag are not compared.
    bool isDirty() const;
    bool hasSameBaselineAs(const PolicyDraft &other) const { return m_baseline == other.m_baseline; }
    bool isSameAs(const PolicyDraft &other) const { return m_draft == other.m_draft && m_baseline == other.m_baseline; }

private:
    PolicyDraft(std::shared_ptr<const Policy> draft, std::shared_ptr<const Policy> baseline)
        : m_draft(std::move(draft))
        , m_baseline(std::move(baseline))
    { }

    std::shared_ptr<const Policy> m_draft;
    std::shared_ptr<const Policy> m_baseline;
};

// The editor's working copy of the selected policy, with undo and the rule operations. Follows the
// selected policy unless it holds unsaved edits. Event-loop thread only; emits changed() after every
// change of the draft.
class PolicyDraftNotifier : public Notifier {
    Q_OBJECT
public:
    // The selected id and policy are read through the two functions; call rebuild() whenever either
    // changes (the provider wires this).
    PolicyDraftNotifier(
        std::function<std::optional<qint64>()> selectedId, std::function<std::optional<Policy>()> selectedPolicy);

    const std::optional<PolicyDraft> &draft() const { return m_draft; }
    bool isDirty() const { return m_draft && m_draft->isDirty(); }

    // Keeps a dirty draft while the selected id is the one seen at the previous rebuild, or while the
    // edited policy has the selected policy's id; otherwise starts a clean draft of the selected policy.
    void rebuild();
    // A clean draft of the selected policy.
    void discard();
    // A clean draft of the baseline.
    void undo();
    // A clean draft of `policy` (an imported or new policy, without id, is unsaved at once).
    void startNew(Policy policy);
    // The edited policy becomes `policy`; the baseline stays.
    void update(Policy policy);
    void addRule(Rule rule);
    // Moves the rule at `oldIndex` to `newIndex`, both counted before the removal (so a move down
    // lands one place earlier). Indexes out of range change nothing.
    void reorder(int oldIndex, int newIndex);
    void deleteRule(const QString &ruleId);
    void updateRule(const QString &ruleId, const Rule &rule);
    // After `saved` was stored from `savedDraft`: false and no change when the current draft no
    // longer has that draft's baseline. Otherwise the baseline becomes `saved`; the edited policy
    // becomes `saved` too, or keeps the edits made during the save, under the saved id.
    bool markSaved(const Policy &saved, const PolicyDraft &savedDraft);

private:
    void set(std::optional<PolicyDraft> draft);
    void editRules(const std::function<void(std::vector<Rule> &)> &edit);

    std::function<std::optional<qint64>()> m_selectedId;
    std::function<std::optional<Policy>()> m_selectedPolicy;
    std::optional<PolicyDraft> m_draft;
    std::optional<qint64> m_seenSelectedId;
};

} // namespace vesk
