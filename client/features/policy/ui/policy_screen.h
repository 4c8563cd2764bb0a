#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;

namespace vesk {

class DesktopToolbar;
class PolicyListPanel;
class ProviderContainer;
class RuleEditor;
class ToolbarButton;

// The routing-policy page ("/policy"): the policy list beside the rule editor, under a toolbar that imports a
// policy file, undoes or cancels the draft's edits, exports the draft and saves it. Holds no state: it follows
// the draft, its dirty flag and the saving flag. GUI thread only.
class PolicyScreen : public QWidget {
    Q_OBJECT
public:
    explicit PolicyScreen(ProviderContainer &container, QWidget *parent = nullptr);

    // The largest policy file an import reads.
    static constexpr qint64 kMaxImportBytes = 1024 * 1024;

    void save();
    void exportConfiguration();
    void importConfiguration();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    QPointer<ProviderContainer> m_container;
    DesktopToolbar *m_toolbar;
    QLabel *m_status;
    ToolbarButton *m_import;
    ToolbarButton *m_undo;
    ToolbarButton *m_export;
    ToolbarButton *m_save;
    PolicyListPanel *m_list;
    RuleEditor *m_editor;
};

} // namespace vesk
