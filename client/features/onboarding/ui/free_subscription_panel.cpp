/*
 * Shows the free catalog as rows that can be ticked and runs imports from it. Selection, import
 * results, stored URLs and the busy and failure flags are plain members; handlers change them and
 * then call render(), which rebuilds the rows from scratch. An import goes from a click through
 * importEntries() to the shared catalog, which reports back per entry, and newly added entries are
 * then handed to the host's hook. The panel can be deleted while a coroutine waits, so after a
 * suspension its members are reached through a QPointer check.
 */
#include "client/features/onboarding/ui/free_subscription_panel.h"

#include "client/ui/components/button_text.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_icons.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesk {

namespace {

constexpr int kEntryButtonWidth = 140; // an entry's button is at most this wide

// The braces fill FreeSubscriptionEntry by position, so id, name and url must stay in the order
// that type expects.
FreeSubscriptionEntry toEntry(const FreeSubscription &subscription)
{
    return { subscription.id, subscription.name, subscription.url };
}

// The label starts without a parent; adding it to a layout of the panel gives it one, and with it
// an owner.
QLabel *note(const QString &objectName, const QString &style)
{
    auto *label = new QLabel;
    label->setObjectName(objectName);
    label->setWordWrap(true);
    label->setStyleSheet(style);
    return label;
}

} // namespace

// Members are initialised in the order the header declares them. m_rowColumn is built on m_rows,
// so m_rows must stay declared before it. The hooks must also be in place before the body runs,
// since text() reads the translate hook.
FreeSubscriptionPanel::FreeSubscriptionPanel(std::shared_ptr<FreeSubscriptionCatalog> catalog,
    FreeSubscriptionPanelHooks hooks, std::function<QStringList()> storedUrls, QWidget *parent)
    : QWidget(parent)
    , m_catalog(std::move(catalog))
    , m_hooks(std::move(hooks))
    , m_storedUrls(std::move(storedUrls))
    , m_selectAll(new QCheckBox)
    , m_refresh(new QPushButton)
    , m_catalogError(note(QStringLiteral("free-panel-catalog-error"), QStringLiteral("color: #F59E0B; font-size: 12px;")))
    , m_emptyText(note(QStringLiteral("free-panel-empty"), QStringLiteral("color: #78839A; font-size: 13px;")))
    , m_rows(new QWidget)
    , m_rowColumn(new QVBoxLayout(m_rows))
    , m_postFailure(note(QStringLiteral("free-panel-post-failure"), QStringLiteral("color: #EF4444; font-size: 12px;")))
    , m_importSelected(new QPushButton)
{
    setObjectName(QStringLiteral("free-subscription-panel"));
    auto *column = new QVBoxLayout(this);
    setSideMargins(column, this, 0, 0, 10, 0); // clear of the tab's scroll bar, on its side
    column->setSpacing(10);

    auto *intro = note(QStringLiteral("free-panel-intro"), QStringLiteral("color: #8A94A8; font-size: 12px;"));
    intro->setText(text("勾选订阅后导入，也可单独导入。成功后可在订阅列表管理和更新。",
        "Select subscriptions to import, or import one at a time. Manage and refresh them in your subscription "
        "list."));
    column->addWidget(intro);

    auto *controls = new QHBoxLayout;
    m_selectAll->setObjectName(QStringLiteral("free-panel-select-all"));
    m_selectAll->setText(text("全选", "Select all"));
    m_selectAll->setStyleSheet(QStringLiteral("QCheckBox { color: #C8D0DC; font-size: 12px; }"));
    // clicked comes from user input, while toggled would also fire on the setChecked() in
    // render(). With three entries all selected, unticking one makes render() uncheck this box;
    // through toggled that would call setAllSelected(false) and lose the other two.
    connect(m_selectAll, &QCheckBox::clicked, this, [this](bool checked) { setAllSelected(checked); });
    controls->addWidget(m_selectAll);
    controls->addStretch(1);
    m_refresh->setObjectName(QStringLiteral("free-panel-refresh"));
    m_refresh->setText(text("刷新", "Refresh"));
    m_refresh->setProperty("variant", QStringLiteral("text"));
    m_refresh->setIcon(AppIcons::icon(QStringLiteral("refresh-cw"), QColor::fromRgba(0xFF60A5FA),
        QColor::fromRgba(0xFF78839A)));
    m_refresh->setCursor(Qt::PointingHandCursor);
    connect(m_refresh, &QPushButton::clicked, this, [this] { QCoro::connect(m_catalog->refresh(), this, [] {}); });
    controls->addWidget(m_refresh);
    column->addLayout(controls);

    m_catalogError->setText(text("目录更新失败，已保留本地缓存，请稍后刷新。",
        "Could not update the catalog. Cached entries are kept; refresh to retry."));
    column->addWidget(m_catalogError);
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setMinimumHeight(80);
    column->addWidget(m_emptyText);
    m_rowColumn->setContentsMargins(0, 0, 0, 0);
    m_rowColumn->setSpacing(8);
    column->addWidget(m_rows);
    m_postFailure->setText(text("节点已保留，创建节点组失败，请重新选择来源后重试。",
        "Saved nodes are kept. Could not create the group; select the sources and retry."));
    column->addWidget(m_postFailure);

    m_importSelected->setObjectName(QStringLiteral("free-panel-import-selected"));
    m_importSelected->setProperty("variant", QStringLiteral("filled"));
    m_importSelected->setMinimumHeight(36);
    m_importSelected->setCursor(Qt::PointingHandCursor);
    // The selection is read at the moment of the click and passed by value, so later ticks do not
    // alter a running import.
    connect(m_importSelected, &QPushButton::clicked, this,
        [this] { QCoro::connect(importEntries(selectedEntries()), this, [] {}); });
    column->addWidget(m_importSelected);
    column->addStretch(1);

    // Connected before the refresh starts: a QCoro task runs at once up to its first suspension,
    // so a change signalled in that stretch still reaches the panel.
    connect(m_catalog.get(), &Notifier::changed, this, &FreeSubscriptionPanel::catalogChanged);
    render();
    // Every opening of the tab asks for the current catalog; the cached one shows meanwhile.
    QCoro::connect(m_catalog->refresh(), this, [] {});
    QCoro::connect(readUrls(), this, [] {});
}

// Members are destroyed before QObject's own destructor drops connections. Cutting the catalog's
// signal here keeps catalogChanged() from running on a panel whose sets are already gone; the
// catalog itself may live on through other owners.
FreeSubscriptionPanel::~FreeSubscriptionPanel()
{
    if (m_catalog) {
        disconnect(m_catalog.get(), nullptr, this, nullptr);
    }
}

// Both literals are decoded as UTF-8. Without a translate hook the English text is used.
QString FreeSubscriptionPanel::text(const char *zh, const char *en) const
{
    const QString chinese = QString::fromUtf8(zh);
    const QString english = QString::fromUtf8(en);
    return m_hooks.translate ? m_hooks.translate(chinese, english) : english;
}

// The catalog is shared, so an import that this panel did not start also counts as busy; m_busy
// further covers the steps after the catalog's part, up to the end of the hand-over.
bool FreeSubscriptionPanel::isBusy() const
{
    return m_busy || m_catalog->isImporting();
}

// An entry counts as added if its URL is stored or if an import by this panel ended as added or
// existing. The second test marks the row as soon as the result arrives, before the stored URLs
// are read again. The URL is trimmed here because readUrls() trims the ones it keeps.
bool FreeSubscriptionPanel::isAdded(const FreeSubscription &entry) const
{
    if (m_existing.contains(entry.url.trimmed())) {
        return true;
    }
    const auto result = m_results.find(entry.id);
    return result != m_results.end()
        && (result->second.status == FreeImportStatus::added || result->second.status == FreeImportStatus::existing);
}

void FreeSubscriptionPanel::catalogChanged()
{
    // The first entry is ticked once, when a change first finds the list filled. The flag keeps
    // later refreshes from ticking it again after the user has cleared it.
    if (!m_preselected && !m_catalog->entries().empty()) {
        m_preselected = true;
        m_selected.insert(m_catalog->entries().front().id);
    }
    render();
}

// Returns the entries in catalog order, not in the order they were ticked. An id that has left the
// catalog may linger in m_selected and is passed over here.
std::vector<FreeSubscription> FreeSubscriptionPanel::selectedEntries() const
{
    std::vector<FreeSubscription> entries;
    for (const FreeSubscription &entry : m_catalog->entries()) {
        if (m_selected.contains(entry.id)) {
            entries.push_back(entry);
        }
    }
    return entries;
}

void FreeSubscriptionPanel::setAllSelected(bool selected)
{
    // Clearing first also drops ids that are no longer in the catalog.
    m_selected.clear();
    if (selected) {
        for (const FreeSubscription &entry : m_catalog->entries()) {
            m_selected.insert(entry.id);
        }
    }
    render();
}

void FreeSubscriptionPanel::toggle(qint64 id, bool selected)
{
    if (selected) {
        m_selected.insert(id);
    } else {
        m_selected.erase(id);
    }
    render();
}

// One button serves three labels: an added entry is connected, any other is imported, which covers
// both the first try and a retry. `entry` refers to the copy held by the clicked row's handler;
// importEntries() gets its own copy, so it does not depend on that row once render() has replaced
// it.
void FreeSubscriptionPanel::entryAction(const FreeSubscription &entry)
{
    if (isBusy()) {
        return;
    }
    if (isAdded(entry)) {
        if (m_hooks.connectSubscription) {
            QCoro::connect(m_hooks.connectSubscription(toEntry(entry)), this, [] {});
        }
        return;
    }
    QCoro::connect(importEntries({ entry }), this, [] {});
}

QCoro::Task<> FreeSubscriptionPanel::readUrls()
{
    if (!m_hooks.existingUrls) {
        co_return;
    }
    QPointer<FreeSubscriptionPanel> self(this);
    // A local copy of the hook, so the function object stays alive during the await even if the
    // panel and its m_hooks are destroyed.
    const auto existingUrls = m_hooks.existingUrls;
    try {
        auto task = existingUrls();
        const std::set<QString> urls = co_await std::move(task);
        if (!self) {
            co_return;
        }
        // The set is replaced rather than merged, so the marker of a subscription deleted
        // meanwhile can go away.
        m_existing.clear();
        for (const QString &url : urls) {
            m_existing.insert(url.trimmed());
        }
        render();
    } catch (...) {
        // The markers stay as they were.
    }
}

// Runs the import in the catalog, rereads the stored URLs, then hands the added entries to the
// sidebar hook. From the first await on, the panel is used through `self` alone, while the
// catalog, hooks and entries are held by the coroutine.
QCoro::Task<> FreeSubscriptionPanel::importEntries(std::vector<FreeSubscription> entries)
{
    if (isBusy() || entries.empty()) {
        co_return;
    }
    QPointer<FreeSubscriptionPanel> self(this);
    // Everything the run needs, so it finishes in the catalog even when the panel goes.
    const std::shared_ptr<FreeSubscriptionCatalog> catalog = m_catalog;
    const FreeSubscriptionPanelHooks hooks = m_hooks;
    // Set before the first suspension, so a second click finds isBusy() true and is refused.
    m_busy = true;
    m_postImportFailure = false;
    if (hooks.busy) {
        hooks.busy(true);
    }
    render();
    try {
        const std::function<QStringList()> stored = m_storedUrls;
        // Captures a copy of the function instead of the panel, so the catalog can go on asking
        // for stored URLs after the panel is deleted.
        FreeSubscriptionCatalog::ExistingUrlsFunction existing = [stored] { return stored ? stored() : QStringList(); };
        FreeSubscriptionCatalog::ResultCallback onResult = [self](qint64 id, FreeImportResult result) {
            if (!self) {
                return;
            }
            self->m_results[id] = result;
            // A failed entry stays ticked, so it can be retried with the batch button. If three
            // are selected and one fails, the label reads "Import selected (1)" once the run ends.
            if (result.status != FreeImportStatus::failed) {
                self->m_selected.erase(id);
            }
            self->render();
        };
        const auto importOne = hooks.importOne;
        FreeSubscriptionCatalog::ImportFunction import = [importOne](FreeSubscription entry) {
            return importOne(toEntry(entry));
        };
        auto running = catalog->importEntries(entries, existing, onResult, import);
        const std::map<qint64, FreeImportResult> results = co_await std::move(running);
        // The stored URLs are reread while the panel is still busy, so the markers are current
        // before the buttons are enabled again.
        if (self) {
            auto reading = self->readUrls();
            co_await std::move(reading);
        }
        std::vector<FreeSubscriptionEntry> added;
        int nodes = 0;
        for (const FreeSubscription &entry : entries) {
            const auto result = results.find(entry.id);
            // Entries that were already stored do not count here. With one entry added with 12
            // nodes, one existing and one failed, the hook gets a single entry and the number 12.
            if (result != results.end() && result->second.status == FreeImportStatus::added) {
                added.push_back(toEntry(entry));
                nodes += result->second.nodeCount;
            }
        }
        // This runs without the panel too, as `hooks` is the coroutine's own copy. Nothing is
        // handed over when no entry was newly added.
        if (!added.empty() && hooks.sidebarImport) {
            auto handing = hooks.sidebarImport(added, nodes);
            co_await std::move(handing);
        }
    } catch (...) {
        // Reached when an awaited step throws, such as the hand-over. An entry that merely ends as
        // failed does not come here; its own row carries the marker.
        if (self) {
            self->m_postImportFailure = true;
        }
    }
    // Both the normal and the failing path arrive here, so the busy state is taken back either
    // way.
    if (self) {
        self->m_busy = false;
        if (hooks.busy) {
            hooks.busy(false);
        }
        self->render();
    }
}

// Brings the widgets in line with the current state and rebuilds the rows. It changes no selection
// or result, so it can be called after any change, including from within a row's own click
// handler.
void FreeSubscriptionPanel::render()
{
    const std::vector<FreeSubscription> &entries = m_catalog->entries();
    const bool busy = isBusy();

    m_selectAll->setEnabled(!busy && !entries.empty());
    // all_of is true for an empty range, so without the emptiness test the box would be ticked
    // over an empty list.
    m_selectAll->setChecked(!entries.empty() && std::all_of(entries.begin(), entries.end(), [this](const auto &entry) {
        return m_selected.contains(entry.id);
    }));
    m_refresh->setEnabled(!busy && !m_catalog->isLoading());
    m_catalogError->setVisible(m_catalog->errorKind().has_value());
    m_emptyText->setVisible(entries.empty());
    m_emptyText->setText(m_catalog->isLoading() ? text("正在获取免费订阅…", "Loading free subscriptions…")
                                                : text("暂无免费订阅", "No free subscriptions yet"));
    m_postFailure->setVisible(m_postImportFailure);
    // Counted through selectedEntries(), not m_selected.size(): with five ids selected of which
    // two have left the catalog, the button shows 3.
    const int selected = int(selectedEntries().size());
    if (busy) {
        m_importSelected->setText(text("正在导入…", "Importing…"));
    } else {
        m_importSelected->setText(text("导入所选", "Import selected") + QStringLiteral(" (%1)").arg(selected));
    }
    m_importSelected->setEnabled(!busy && selected > 0);

    // takeAt() passes ownership of the layout item to this loop, and deleting the item does not
    // delete its widget, so the two are released separately.
    while (QLayoutItem *item = m_rowColumn->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Out of the tree at once (a click handler of the old row may still be running).
            widget->hide();
            // New rows reuse the same object names. Detaching the old row keeps a lookup by name
            // under the panel from finding it while it waits for deletion.
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    for (const FreeSubscription &entry : entries) {
        const bool added = isAdded(entry);
        const auto result = m_results.find(entry.id);
        // A retry overwrites the stored result, so the failure marker disappears once the entry
        // succeeds.
        const bool failed = result != m_results.end() && result->second.status == FreeImportStatus::failed;
        const QString id = QString::number(entry.id);

        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("free-entry-") + id);
        row->setAttribute(Qt::WA_StyledBackground);
        // The id selector confines background and border to the row; a bare declaration would be
        // inherited by the labels and buttons inside it.
        row->setStyleSheet(QStringLiteral("QWidget#free-entry-%1 { background: rgba(255,255,255,8);"
                                          " border: 1px solid rgba(255,255,255,20); border-radius: 10px; }")
                .arg(id));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(12, 10, 12, 10);
        line->setSpacing(10);
        auto *check = new QCheckBox;
        check->setObjectName(QStringLiteral("free-entry-check-") + id);
        check->setChecked(m_selected.contains(entry.id));
        check->setEnabled(!busy && !added);
        // `entry` is a reference into the catalog's list, which can change before the click, so
        // the handler captures the id by value.
        const qint64 entryId = entry.id;
        connect(check, &QCheckBox::clicked, this, [this, entryId](bool on) { toggle(entryId, on); });
        line->addWidget(check, 0, Qt::AlignVCenter);

        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto *name = new OverflowTooltipText(entry.name);
        name->setObjectName(QStringLiteral("free-entry-name-") + id);
        name->setMaxLines(3);
        name->setAlwaysShowTooltip(true);
        name->setColor(QColor::fromRgba(0xFFE8EDF5));
        texts->addWidget(name);
        if (added) {
            auto *marker = new QLabel(text("已添加", "Added"));
            marker->setObjectName(QStringLiteral("free-entry-added-") + id);
            marker->setStyleSheet(QStringLiteral("color: #22C55E; font-size: 11px;"));
            texts->addWidget(marker);
        }
        // An import that left links out says how many and why the first was, as the manual tab does.
        if (result != m_results.end() && result->second.status == FreeImportStatus::added && m_hooks.leftOutNote) {
            // Inside this block the string `note` hides the helper function of the same name,
            // hence the plain QLabel below. An empty text adds no label.
            if (const QString note = m_hooks.leftOutNote(entry.id); !note.isEmpty()) {
                auto *marker = new QLabel(note);
                marker->setObjectName(QStringLiteral("free-entry-left-out-") + id);
                marker->setWordWrap(true);
                marker->setStyleSheet(QStringLiteral("color: #F59E0B; font-size: 11px;"));
                texts->addWidget(marker);
            }
        }
        if (failed) {
            auto *marker = new QLabel(text("导入失败，请检查订阅地址和网络后重试",
                "Import failed. Check the subscription URL and connection, then retry."));
            marker->setObjectName(QStringLiteral("free-entry-failed-") + id);
            marker->setWordWrap(true);
            marker->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 11px;"));
            texts->addWidget(marker);
        }
        line->addLayout(texts, 1);

        auto *button = new QPushButton;
        button->setObjectName(QStringLiteral("free-entry-button-") + id);
        button->setProperty("variant", added && !failed ? QStringLiteral("filled") : QStringLiteral("outlined"));
        button->setMaximumWidth(kEntryButtonWidth);
        // Long labels (German "Erneut versuchen") take two lines rather than lose their ends.
        setWrappedButtonText(button,
            failed      ? text("重试", "Retry")
                : added ? text("连接订阅", "Connect subscription")
                        : text("导入", "Import"),
            kEntryButtonWidth);
        button->setEnabled(!busy);
        button->setCursor(Qt::PointingHandCursor);
        // The handler keeps a whole copy for the same reason as the check box keeps the id: the
        // catalog's list may have changed by the time of the click.
        const FreeSubscription copy = entry;
        connect(button, &QPushButton::clicked, this, [this, copy] { entryAction(copy); });
        line->addWidget(button, 0, Qt::AlignVCenter);
        m_rowColumn->addWidget(row);
    }
}

} // namespace vesk
