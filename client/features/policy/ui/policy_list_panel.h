#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace vesk {

class ProviderContainer;
struct Policy;

// The left column of the policy page: built-in and custom policies with their activate buttons and delete
// icons, "Restore built-ins" and "New policy". Selecting shows a policy in the editor (after the discard
// question when the draft has unsaved edits); activating changes the connection's policy only. GUI thread
// only.
class PolicyListPanel : public QWidget {
    Q_OBJECT
public:
    explicit PolicyListPanel(ProviderContainer &container, QWidget *parent = nullptr);

    static constexpr int kWidth = 192;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    QWidget *tile(const Policy &policy, bool selected, bool active, bool activating, bool anyActivating, bool saving);

    void select(qint64 id);
    void activate(const Policy &policy);
    void confirmDelete(const Policy &policy);
    void confirmRestoreBuiltins();
    void createNew();

    QPointer<ProviderContainer> m_container;
    QWidget *m_content;
    QVBoxLayout *m_column;
};

} // namespace vesk
