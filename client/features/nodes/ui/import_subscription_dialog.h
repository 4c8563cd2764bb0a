#pragma once

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <set>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace vesk {

class BusyIndicator;
class ProviderContainer;

// One entry of the makers' free-subscription catalog, as the dialog's free tab handles it.
struct FreeSubscriptionEntry {
    qint64 id = 0;
    QString name;
    QString url;
};

// What the free tab gives the free-subscription panel it hosts: every action of the dialog the panel needs.
struct FreeSubscriptionPanelHooks {
    // The URLs of the stored subscriptions.
    std::function<QCoro::Task<std::set<QString>>()> existingUrls;
    // Stores one entry as a subscription with the dialog's interval; its node count. Failures pass on.
    std::function<QCoro::Task<int>(FreeSubscriptionEntry)> importOne;
    // The text to show for a Chinese and an English text.
    std::function<QString(const QString &zh, const QString &en)> translate;
    // True while the panel imports: the dialog then cannot be dismissed nor its tab or interval changed.
    std::function<void(bool)> busy;
    // Set only when opened from the sidebar's free-import entry: after an import that added entries.
    std::function<QCoro::Task<>(std::vector<FreeSubscriptionEntry>, int nodeCount)> sidebarImport;
    // The entry's "Connect subscription" button.
    std::function<QCoro::Task<>(FreeSubscriptionEntry)> connectSubscription;
    // The note of the links the entry's last import in this dialog left out (their count and the first reason), as
    // the manual tab says it; empty when it left none out or was not imported here.
    std::function<QString(qint64 entryId)> leftOutNote;
};

// Builds the free-subscription panel for the free tab (a new one each time the tab is shown), or null when the
// catalog is not available. Installed by the free-subscription feature; without it the tab says so.
using FreeSubscriptionPanelFactory = std::function<QWidget *(ProviderContainer &, FreeSubscriptionPanelHooks)>;
void setFreeSubscriptionPanelFactory(FreeSubscriptionPanelFactory factory);

// The import-subscription dialog ("import-subscription-dialog"): a manual tab (name, URL, interval, import with
// the three download-error texts) and a free tab hosting the free-subscription panel; one interval choice for
// both. It cannot be dismissed while the panel imports. GUI thread only.
class ImportSubscriptionDialog : public QWidget {
    Q_OBJECT
public:
    struct Navigation {
        std::function<void(const QString &)> go; // the router's navigation
    };
    ImportSubscriptionDialog(ProviderContainer &container, bool initialFree, bool fromEmptySidebar,
        Navigation navigation, QWidget *parent = nullptr);

    bool initialFree() const { return m_initialFree; }
    bool fromEmptySidebar() const { return m_fromEmptySidebar; }
    bool freeTab() const { return m_freeTab; }
    bool submitting() const { return m_submitting; }
    bool freeBusy() const { return m_freeBusy; }
    int intervalHours() const { return m_hours; }
    QString errorText() const { return m_error; }
    // Whether a dismissal (barrier, Escape, close icon, Cancel) is taken now.
    bool dismissible() const { return !m_freeBusy; }
    // The hooks the free tab hands its panel (also for tests of the hosting).
    FreeSubscriptionPanelHooks panelHooks();

    void setFreeTab(bool free);
    void setIntervalHours(int hours);
    QCoro::Task<> submit();

    QSize sizeHint() const override;

signals:
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void retranslate();
    void showFreePanel();
    QCoro::Task<> useFreeSubscription(FreeSubscriptionEntry entry);
    QCoro::Task<> checkSidebarImport(std::vector<FreeSubscriptionEntry> entries);

    ProviderContainer &m_container;
    bool m_initialFree;
    bool m_fromEmptySidebar;
    Navigation m_navigation;
    int m_hours = 6;
    bool m_submitting = false;
    bool m_freeTab = false;
    bool m_freeBusy = false;
    QString m_error;

    QLabel *m_title;
    QPushButton *m_close;
    QPushButton *m_manualChip;
    QPushButton *m_freeChip;
    QStackedWidget *m_tabs = nullptr;
    QLabel *m_nameCaption;
    QLineEdit *m_name;
    QLabel *m_urlCaption;
    QLineEdit *m_url;
    QLabel *m_error_label;
    std::vector<QLabel *> m_intervalCaptions;
    std::vector<std::vector<QPushButton *>> m_intervalChips;
    QPushButton *m_cancel;
    QPushButton *m_import;
    BusyIndicator *m_importBusy = nullptr;
    QWidget *m_freeHost;
    QWidget *m_freePanel = nullptr;
};

// Opens the dialog over a darkening barrier (`initialFree`: the free tab first; `fromEmptySidebar`: opened
// from the sidebar's free-import entry) and completes when it closes.
QCoro::Task<> showImportSubscriptionDialog(ProviderContainer &container, QWidget *context, bool initialFree = false,
    bool fromEmptySidebar = false, ImportSubscriptionDialog::Navigation navigation = {});

} // namespace vesk
