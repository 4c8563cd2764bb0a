#pragma once

#include <QPointer>
#include <QWidget>

#include <map>

class QLabel;
class QScrollArea;

namespace vesk {

class CompactSwitch;
class DesktopToolbar;
class ProcessRuleRow;
class ProviderContainer;
class ReorderColumn;

// The process routing page ("/process-rules"): the master switch, the introduction, and the reorderable rules
// (or the empty state); rules are added through the application picker. Holds no rule state: it follows the
// process rules providers. GUI thread only.
class ProcessRulesScreen : public QWidget {
    Q_OBJECT
public:
    explicit ProcessRulesScreen(ProviderContainer &container, QWidget *parent = nullptr);

    // Flips process routing (as the master switch does): stores it, rebuilds a running connection, and puts the
    // switch back with the error shown when either fails. Ignored while a flip runs.
    void setRoutingEnabled(bool enabled);
    bool isSwitchBusy() const { return m_busy; }
    void openPicker();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    void refreshSwitch();
    void confirmDelete(const QString &id);

    QPointer<ProviderContainer> m_container;
    bool m_busy = false;
    DesktopToolbar *m_toolbar;
    QWidget *m_switchBox;
    QLabel *m_switchText;
    CompactSwitch *m_switch;
    QLabel *m_introTitle;
    QLabel *m_introText;
    QWidget *m_empty;
    QLabel *m_emptyTitle;
    QLabel *m_emptyHint;
    QWidget *m_emptyButton;
    QWidget *m_listBox;
    ReorderColumn *m_list;
    std::map<QString, QPointer<ProcessRuleRow>> m_rows;
};

} // namespace vesk
