#pragma once

#include "client/features/process_rules/models/process_rule.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;

namespace vesk {

class CompactSwitch;
class DragHandle;
class ExecutableIcon;
class OverflowTooltipText;
template<typename T> class DesktopDropdown;

// One process rule of the process rules page: action strip, drag handle, position, application, match type,
// action, proxy target, the enabled switch and delete. Edits nothing itself: every change goes to the page as
// a whole new rule (onChanged), a toggle or a delete request. Disabled rules are drawn at 45 % opacity and
// stay usable. GUI thread only.
class ProcessRuleRow : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(const ProcessRule &)> onChanged;
        std::function<void()> onDelete;
        std::function<void()> onToggle;
    };

    ProcessRuleRow(int position, const ProcessRule &rule, std::optional<QString> iconPath, QStringList nodeNames,
        Callbacks callbacks, QWidget *parent = nullptr);

    void update(int position, const ProcessRule &rule, std::optional<QString> iconPath, QStringList nodeNames);
    const ProcessRule &rule() const { return m_rule; }
    DragHandle *handle() const { return m_handle; }

    // "Auto", "Fallback", then the node names.
    static QStringList targetOptions(const QStringList &nodeNames);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void change(const ProcessRule::Changes &changes);

    int m_position;
    ProcessRule m_rule;
    std::optional<QString> m_iconPath;
    QStringList m_nodeNames;
    Callbacks m_callbacks;
    DragHandle *m_handle;
    QLabel *m_number;
    ExecutableIcon *m_icon;
    OverflowTooltipText *m_title;
    OverflowTooltipText *m_value;
    DesktopDropdown<RuleMatchType> *m_matchType;
    DesktopDropdown<ProcessRuleAction> *m_action;
    DesktopDropdown<QString> *m_target;
    CompactSwitch *m_enabled;
    QToolButton *m_delete;
    QGraphicsOpacityEffect *m_opacity;
};

} // namespace vesk
