#pragma once

#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/packages/free_subscriptions/free_catalog.h"

#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <set>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vesk {

// The free tab's content ("free-subscription-panel"): the makers' catalog with a check box per entry,
// single and batch import, "Added" and failure markers, "Connect subscription" for stored entries and the
// hand-over to the sidebar's workflow. Refreshes the catalog each time it is built. Results arriving after
// the panel is gone are dropped. GUI thread only.
class FreeSubscriptionPanel : public QWidget {
    Q_OBJECT
public:
    // `storedUrls` answers at once with the URLs of the stored subscriptions as they are now; the catalog
    // asks it again before each entry of an import.
    FreeSubscriptionPanel(std::shared_ptr<FreeSubscriptionCatalog> catalog, FreeSubscriptionPanelHooks hooks,
        std::function<QStringList()> storedUrls, QWidget *parent = nullptr);
    ~FreeSubscriptionPanel() override;

    const std::set<qint64> &selection() const { return m_selected; }
    bool isBusy() const;
    bool isAdded(const FreeSubscription &entry) const;

    // Imports `entries` (one at a time through the catalog); refused while an import runs.
    QCoro::Task<> importEntries(std::vector<FreeSubscription> entries);
    // Reloads the stored URLs through the host.
    QCoro::Task<> readUrls();

private:
    void catalogChanged();
    void render();
    void setAllSelected(bool selected);
    void toggle(qint64 id, bool selected);
    void entryAction(const FreeSubscription &entry);
    std::vector<FreeSubscription> selectedEntries() const;
    QString text(const char *zh, const char *en) const;

    std::shared_ptr<FreeSubscriptionCatalog> m_catalog;
    FreeSubscriptionPanelHooks m_hooks;
    std::function<QStringList()> m_storedUrls;
    std::set<qint64> m_selected;
    std::map<qint64, FreeImportResult> m_results;
    std::set<QString> m_existing;
    bool m_busy = false;
    bool m_postImportFailure = false;
    bool m_preselected = false;

    QCheckBox *m_selectAll;
    QPushButton *m_refresh;
    QLabel *m_catalogError;
    QLabel *m_emptyText;
    QWidget *m_rows;
    QVBoxLayout *m_rowColumn;
    QLabel *m_postFailure;
    QPushButton *m_importSelected;
};

} // namespace vesk
