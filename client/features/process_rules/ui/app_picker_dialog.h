#pragma once

#include "client/core/state/provider.h"
#include "client/features/process_rules/models/process_rule.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace vesk {

class InstalledAppsGrid;
class OverlayLayer;
class ProviderContainer;

// The platform's open-file dialog for one executable under a filter label: files with the extension "exe" on
// Windows, files the user may execute on Linux; answers the path or an empty text when cancelled. Never blocks
// the event loop. GUI thread only.
class ExecutableFileDialog {
public:
    virtual ~ExecutableFileDialog() = default;
    virtual QCoro::Task<QString> pickExecutable(QWidget *context, QString filterLabel) = 0;
};

extern const Provider<ExecutableFileDialog> executableFileDialogProvider;

// One picked program of the application picker.
struct PickedApp {
    QString name;
    QString processName; // the selection key
    std::optional<QString> executablePath;
    std::optional<QString> iconPath;
};

// The two-step dialog that adds process rules: pick programs (installed, running, typed or browsed), then
// choose how they match, their action and target; "Save" appends one rule per program. GUI thread only.
class AppPickerDialog : public QWidget {
    Q_OBJECT
public:
    AppPickerDialog(ProviderContainer &container, OverlayLayer *layer, QWidget *parent = nullptr);

    // Adds the program, or removes it when its process name is already selected.
    void toggle(const PickedApp &app);
    // The typed entry: trimmed; a text with a slash or backslash is a path whose file name is the process
    // name (a rule on the whole path would never match a process name). Blank text gives nothing.
    static std::optional<PickedApp> typedEntry(const QString &text);
    // The rules that Save adds, in selection order.
    std::vector<ProcessRule> buildRules() const;

    const std::vector<PickedApp> &selected() const { return m_selected; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showStep(bool configuring);
    void showTab(int index);
    void refreshHeader();
    void refreshManualList();
    void refreshRunning();
    void buildActionStep();
    void loadInstalled();
    void loadRunning();
    void browse();
    void submit();

    QPointer<ProviderContainer> m_container;
    QPointer<OverlayLayer> m_layer;
    std::vector<PickedApp> m_selected;
    bool m_useFullPath = false;
    ProcessRuleAction m_action = ProcessRuleAction::proxy;
    QString m_target = QStringLiteral("Auto");
    bool m_configuring = false;

    QLabel *m_title;
    QLabel *m_count;
    QStackedWidget *m_steps;
    QTabBar *m_tabs;
    QStackedWidget *m_tabPages;
    QWidget *m_installedPage;
    QVBoxLayout *m_installedLayout;
    QPointer<InstalledAppsGrid> m_grid;
    QListWidget *m_running;
    QLabel *m_runningState;
    QLineEdit *m_manual;
    QListWidget *m_manualList;
    QLabel *m_manualEmpty;
    QWidget *m_actionPage;
    QPushButton *m_secondary;
    QPushButton *m_primary;
    bool m_runningLoaded = false;
};

// Shows the picker over the window of `context`; completes when it closes. Rules reach the list through the
// process rules provider.
QCoro::Task<> showAppPickerDialog(QWidget *context, ProviderContainer &container);

} // namespace vesk
