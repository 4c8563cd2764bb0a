#pragma once

#include "client/features/policy/models/rule.h"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace vesk {

class DragHandle;
template<typename T> class DesktopDropdown;

// One rule of the policy draft: position, drag handle, type, action, DNS mode and network selectors, the two
// port fields, delete, and the match value. Every edit is handed on at once as a whole new rule; nothing is
// validated. setRule never replaces text the user has just typed (the rule reported back holds it). GUI
// thread only.
class RuleRow : public QWidget {
    Q_OBJECT
public:
    using OnChanged = std::function<void(const Rule &)>;

    RuleRow(const Rule &rule, OnChanged onChanged, std::function<void()> onDelete, QWidget *parent = nullptr);

    void setPosition(int position);
    void setRule(const Rule &rule);
    const Rule &rule() const { return m_rule; }
    DragHandle *handle() const { return m_handle; }

    // "80" and "" for "80"; "1000" and "2000" for "1000-2000"; the first entry of a list.
    static std::pair<QString, QString> splitPort(const QString &port);
    // What the two port fields store: empty without a start, the start alone without an end, else "a-b".
    static QString joinPort(const QString &start, const QString &end);
    static QString typeHint(RuleType type, const QWidget *context);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshControls();
    void emitChange(const Rule::Changes &changes);
    void portEdited();

    Rule m_rule;
    OnChanged m_onChanged;
    std::function<void()> m_onDelete;
    DragHandle *m_handle;
    QLabel *m_position;
    DesktopDropdown<RuleType> *m_type;
    DesktopDropdown<RuleAction> *m_action;
    DesktopDropdown<RuleDnsMode> *m_dns;
    DesktopDropdown<RuleNetwork> *m_network;
    QLineEdit *m_portStart;
    QLineEdit *m_portEnd;
    QToolButton *m_delete;
    QLineEdit *m_value;
};

} // namespace vesk
