#pragma once

#include "client/app/components/desktop_locale_scope.h"

#include <QCoro/QCoroTask>

class QLabel;
class QPushButton;

namespace vesk {

// The import-subscription dialog ("import-subscription-dialog") in the window's top overlay, over a
// darkening barrier; a click on the barrier, Escape or its Close button closes it. The import itself
// comes with the node pages; until then the dialog says so. It speaks the language it was opened with.
class ImportSubscriptionDialog : public DesktopLocaleScope {
    Q_OBJECT
public:
    ImportSubscriptionDialog(
        bool initialFree, bool fromEmptySidebar, const QString &language, QWidget *parent = nullptr);

    bool initialFree() const { return m_initialFree; }
    bool fromEmptySidebar() const { return m_fromEmptySidebar; }

Q_SIGNALS:
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();

    bool m_initialFree;
    bool m_fromEmptySidebar;
    QLabel *m_title;
    QLabel *m_note;
    QPushButton *m_close;
};

// Opens the dialog over the page of `context` (`initialFree`: the free-subscription tab first;
// `fromEmptySidebar`: opened from the sidebar's free-import entry) and completes when it is closed.
QCoro::Task<> showImportSubscriptionDialog(QWidget *context, bool initialFree = false, bool fromEmptySidebar = false);

} // namespace vesk
