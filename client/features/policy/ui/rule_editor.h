#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace vesk {

class PolicyDraftNotifier;
class ProviderContainer;
class ReorderColumn;
class RuleRow;

// The right-hand side of the policy page: the draft's header (name, description, rule count, "Edit name"),
// the hint, and the rules, which are added, edited, dragged into another order and deleted in the draft.
// Rows are kept by rule id, so the text being typed survives rebuilds and moves. Nothing here stores or
// touches the connection. GUI thread only.
class RuleEditor : public QWidget {
    Q_OBJECT
public:
    explicit RuleEditor(ProviderContainer &container, QWidget *parent = nullptr);

    // Opens "Edit policy details" for the draft (as the header's button does).
    void editName();

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void retranslate();
    void addRule();

    std::shared_ptr<PolicyDraftNotifier> m_drafts;
    QStackedWidget *m_stack;
    QLabel *m_name;
    QLabel *m_details;
    QPushButton *m_edit;
    QLabel *m_hint;
    QLabel *m_listLabel;
    QWidget *m_noRules;
    QLabel *m_noRulesText;
    QPushButton *m_addFirst;
    QPushButton *m_addRule;
    QLabel *m_empty;
    ReorderColumn *m_rules;
    std::map<QString, QPointer<RuleRow>> m_rows;
};

} // namespace vesk
