/*
 * Builds the dialog for adding a subscription by hand or from the free catalog, and opens it in an
 * overlay layer. Clicks change a few state fields (tab, interval, submitting, free panel busy,
 * error text), and refresh() then derives the look of the widgets from them. A manual import runs
 * in submit(); the free tab hosts a panel made by an installed factory, which works back on the
 * dialog through the hooks of panelHooks(). Both paths store through the nodes service and end in
 * closeRequested, which the opening function ties to the layer's dismissal. Imports are coroutines
 * that can outlive the dialog, so what they need after a wait is copied or guarded by a QPointer
 * beforehand.
 */
#include "client/features/nodes/ui/import_subscription_dialog.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vesk {

namespace {

// The chips of both interval rows are created in this order, and refresh() and retranslate() pair
// chip i with kHours[i]. The dialog's starting value of 6 has to stay in the list, or no chip is
// selected at first.
constexpr int kHours[] = { 1, 6, 12, 24 };

// The static is made on first use, so a factory can be installed at any point of start-up. Until
// then it is an empty function, which showFreePanel() tests before calling it.
FreeSubscriptionPanelFactory &panelFactory()
{
    static FreeSubscriptionPanelFactory factory;
    return factory;
}

QLabel *caption()
{
    auto *label = new QLabel;
    label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
    return label;
}

// The locked state is decided first, so a locked chip gets grey text whether or not it is
// selected; the faint fill still tells which choice is in force.
void styleChip(QPushButton *chip, bool selected, bool enabled)
{
    chip->setEnabled(enabled);
    // The selection lives in the dialog's fields and is painted from there; a checkable button
    // would also toggle itself on a click that the dialog refuses.
    chip->setCheckable(false);
    QString style;
    if (!enabled) {
        style = selected
            ? QStringLiteral("QPushButton { background: rgba(255,255,255,20); color: #78839A;"
                             " border: 1px solid rgba(255,255,255,20); border-radius: 14px; padding: 4px 14px; }")
            : QStringLiteral("QPushButton { background: transparent; color: #78839A;"
                             " border: 1px solid rgba(255,255,255,20); border-radius: 14px; padding: 4px 14px; }");
    } else if (selected) {
        style = QStringLiteral("QPushButton { background: #3B82F6; color: white; border: 1px solid #3B82F6;"
                               " border-radius: 14px; padding: 4px 14px; }");
    } else {
        style
            = QStringLiteral("QPushButton { background: rgba(59,130,246,20); color: #60A5FA; border: 1px solid #3B82F6;"
                             " border-radius: 14px; padding: 4px 14px; }");
    }
    chip->setStyleSheet(style);
    chip->setProperty("selected", selected);
}

// Keeps the dialog's layer from closing while the free panel imports (barrier click or Escape).
class DismissGuard : public QObject {
public:
    // The parent is the watched layer, so the guard is deleted together with it.
    DismissGuard(ImportSubscriptionDialog *dialog, QObject *parent)
        : QObject(parent)
        , m_dialog(dialog)
    { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // This filter sits on the layer, so a mouse press of any button that gets as far as the
        // layer counts as an attempt to dismiss.
        const bool dismissal = event->type() == QEvent::MouseButtonPress
            || (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape);
        // Returning true ends the event here, before the layer handles it. Once the dialog is
        // deleted the QPointer is null and events pass through again.
        if (dismissal && m_dialog && !m_dialog->dismissible()) {
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<ImportSubscriptionDialog> m_dialog;
};

// The two tabs' pages, as tall as the dialog needs them: the manual tab's form whole, and, when the dialog opened
// on the free tab, the free tab's content too. Which pages count never changes while the dialog is open, so a
// switch of tab keeps the dialog's size and place; a page taller than that scrolls. It holds the pages' stack
// without a layout: a layout's own answer would stand in for the height asked here.
class TabBody : public QWidget {
public:
    // Both scroll areas must already hold their content widget, because the event filters are
    // installed on it here.
    TabBody(QScrollArea *manual, QScrollArea *free, bool freeCounts)
        : m_stack(new QStackedWidget(this))
        , m_manual(manual)
        , m_free(free)
        , m_freeCounts(freeCounts)
    {
        // The order fixes the indexes refresh() uses: 0 is the manual page, 1 the free page.
        m_stack->addWidget(manual);
        m_stack->addWidget(free);
        // A page's content changing its height asks the dialog to be placed again.
        manual->widget()->installEventFilter(this);
        free->widget()->installEventFilter(this);
    }

    QStackedWidget *stack() const { return m_stack; }

    // This makes the dialog's layout ask heightForWidth(), which
    // ImportSubscriptionDialog::sizeHint() depends on.
    bool hasHeightForWidth() const override { return true; }

    // The tallest page that counts wins. With a form of 300 and free content of 420, the answer is
    // 420 if the dialog opened on the free tab and 300 otherwise, in which case the free page
    // scrolls.
    int heightForWidth(int width) const override
    {
        int body = contentHeight(m_manual, width);
        if (m_freeCounts) {
            body = std::max(body, contentHeight(m_free, width));
        }
        return body;
    }

    QSize sizeHint() const override { return { m_stack->sizeHint().width(), heightForWidth(width()) }; }
    // A minimum height of 0 lets the layout squeeze the body when the window is low; the pages
    // then scroll, and the header and chips keep their room.
    QSize minimumSizeHint() const override { return { m_stack->minimumSizeHint().width(), 0 }; }

protected:
    // With no layout on this widget, nothing else would size the stack.
    void resizeEvent(QResizeEvent *) override { m_stack->setGeometry(rect()); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt sends LayoutRequest to a content widget when the hints of its children change, for
        // instance when the error label appears. updateGeometry() passes that on to the dialog's
        // own layout.
        if (event->type() == QEvent::LayoutRequest) {
            updateGeometry();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    static int contentHeight(const QScrollArea *page, int width)
    {
        // The content is asked, not the scroll area, whose own size hint is capped and would not
        // give the full height. Content with wrapped text depends on the width; other content
        // answers with its plain hint.
        const QWidget *content = page->widget();
        return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    }

    QStackedWidget *m_stack;
    QScrollArea *m_manual;
    QScrollArea *m_free;
    bool m_freeCounts;
};

} // namespace

// The factory is read each time the free tab is shown, so a panel already on display stays until
// the tab is next entered.
void setFreeSubscriptionPanelFactory(FreeSubscriptionPanelFactory factory)
{
    panelFactory() = std::move(factory);
}

// The widgets made without a parent here get one when they are added to a layout. All of them,
// including m_tabs, m_importBusy and the chip rows, must exist before retranslate() runs at the
// end, since it calls refresh(), which touches them without a null check.
ImportSubscriptionDialog::ImportSubscriptionDialog(
    ProviderContainer &container, bool initialFree, bool fromEmptySidebar, Navigation navigation, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_initialFree(initialFree)
    , m_fromEmptySidebar(fromEmptySidebar)
    , m_navigation(std::move(navigation))
    , m_freeTab(initialFree)
    , m_title(new QLabel)
    , m_close(new QPushButton)
    , m_manualChip(new QPushButton)
    , m_freeChip(new QPushButton)
    , m_nameCaption(caption())
    , m_name(new QLineEdit)
    , m_urlCaption(caption())
    , m_url(new QLineEdit)
    , m_error_label(new QLabel)
    , m_cancel(new QPushButton)
    , m_import(new QPushButton)
    , m_freeHost(new QWidget)
{
    setObjectName(QStringLiteral("import-subscription-dialog"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *icon = new QLabel;
    icon->setPixmap(AppIcons::pixmap(QStringLiteral("link"), QColor::fromRgba(0xFF3B82F6), 20, devicePixelRatioF()));
    header->addWidget(icon);
    m_title->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    m_title->setStyleSheet(QStringLiteral("color: #E8EDF5;"));
    header->addWidget(m_title, 1);
    m_close->setObjectName(QStringLiteral("import-subscription-close"));
    m_close->setFlat(true);
    m_close->setProperty("variant", QStringLiteral("text"));
    m_close->setFixedSize(28, 28);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setIcon(AppIcons::icon(QStringLiteral("x"), QColor::fromRgba(0xFF8A94A8)));
    header->addWidget(m_close);
    column->addLayout(header);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    m_manualChip->setObjectName(QStringLiteral("import-subscription-tab-manual"));
    m_freeChip->setObjectName(QStringLiteral("import-subscription-tab-free"));
    chips->addWidget(m_manualChip);
    chips->addWidget(m_freeChip);
    chips->addStretch(1);
    column->addLayout(chips);

    // Called once for each tab. Each call adds a caption and a chip row to the member lists, so
    // refresh() and retranslate() serve both rows, and both show the one m_hours. The prefix keeps
    // object names apart: the 6-hour chips are "import-subscription-interval-6" and
    // "import-subscription-free-interval-6".
    const auto intervalBlock = [this](const QString &prefix) {
        auto *block = new QWidget;
        auto *blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(0, 0, 0, 0);
        blockColumn->setSpacing(8);
        QLabel *label = caption();
        m_intervalCaptions.push_back(label);
        blockColumn->addWidget(label);
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        std::vector<QPushButton *> chips;
        for (const int hours : kHours) {
            auto *chip = new QPushButton;
            chip->setObjectName(prefix + QStringLiteral("interval-") + QString::number(hours));
            chip->setCursor(Qt::PointingHandCursor);
            // A click in either row goes through the same setter, so the matching chip in the
            // other row changes with it.
            connect(chip, &QPushButton::clicked, this, [this, hours] { setIntervalHours(hours); });
            row->addWidget(chip);
            chips.push_back(chip);
        }
        row->addStretch(1);
        blockColumn->addLayout(row);
        m_intervalChips.push_back(chips);
        return block;
    };

    // Manual tab.
    auto *manualScroll = new QScrollArea;
    manualScroll->setObjectName(QStringLiteral("import-subscription-manual"));
    // The content follows the width of the viewport, so text wraps to it and no sideways scrolling
    // is needed.
    manualScroll->setWidgetResizable(true);
    manualScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    manualScroll->setFrameShape(QFrame::NoFrame);
    // Without a fill of its own the viewport lets the background drawn in paintEvent() show
    // through.
    manualScroll->viewport()->setAutoFillBackground(false);
    manualScroll->setStyleSheet(
        QStringLiteral("QScrollArea { background: transparent; } QWidget#import-subscription-manual-content { "
                       "background: transparent; }"));
    auto *manual = new QWidget;
    manual->setObjectName(QStringLiteral("import-subscription-manual-content"));
    auto *manualColumn = new QVBoxLayout(manual);
    manualColumn->setContentsMargins(0, 0, 0, 0);
    manualColumn->setSpacing(8);
    manualColumn->addWidget(m_nameCaption);
    m_name->setObjectName(QStringLiteral("import-subscription-name"));
    manualColumn->addWidget(m_name);
    manualColumn->addSpacing(6);
    manualColumn->addWidget(m_urlCaption);
    m_url->setObjectName(QStringLiteral("import-subscription-url"));
    m_url->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 12, QFont::Normal));
    m_url->setPlaceholderText(QStringLiteral("https://example.com/api/subscribe?token=…"));
    manualColumn->addWidget(m_url);
    m_error_label->setObjectName(QStringLiteral("import-subscription-error"));
    m_error_label->setWordWrap(true);
    m_error_label->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
    m_error_label->hide();
    manualColumn->addWidget(m_error_label);
    manualColumn->addSpacing(6);
    manualColumn->addWidget(intervalBlock(QStringLiteral("import-subscription-")));
    // When the free content makes the body taller than this form, the spare room goes here and the
    // buttons stay at the bottom.
    manualColumn->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel->setObjectName(QStringLiteral("import-subscription-cancel"));
    m_cancel->setProperty("variant", QStringLiteral("outlined"));
    m_import->setObjectName(QStringLiteral("import-subscription-submit"));
    m_import->setProperty("variant", QStringLiteral("filled"));
    // refresh() empties the button's text during an import; the minimum keeps the button from
    // shrinking below 88 pixels then.
    m_import->setMinimumWidth(88);
    m_importBusy = addButtonBusyIndicator(m_import);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_import);
    manualColumn->addLayout(buttons);
    // The content has to be set before TabBody is built, which reads it through widget().
    manualScroll->setWidget(manual);

    // Free tab: the interval, then the panel of the free-subscription feature.
    auto *freeScroll = new QScrollArea;
    freeScroll->setObjectName(QStringLiteral("import-subscription-free"));
    freeScroll->setWidgetResizable(true);
    freeScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    freeScroll->setFrameShape(QFrame::NoFrame);
    freeScroll->viewport()->setAutoFillBackground(false);
    freeScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; } "
                                             "QWidget#import-subscription-free-content { background: transparent; }"));
    auto *free = new QWidget;
    free->setObjectName(QStringLiteral("import-subscription-free-content"));
    auto *freeColumn = new QVBoxLayout(free);
    freeColumn->setContentsMargins(0, 0, 0, 0);
    freeColumn->setSpacing(12);
    freeColumn->addWidget(intervalBlock(QStringLiteral("import-subscription-free-")));
    m_freeHost->setObjectName(QStringLiteral("import-subscription-free-panel"));
    auto *hostColumn = new QVBoxLayout(m_freeHost);
    hostColumn->setContentsMargins(0, 0, 0, 0);
    freeColumn->addWidget(m_freeHost, 1);
    freeScroll->setWidget(free);
    // The starting tab decides for the dialog's whole life whether the free content counts for the
    // height.
    auto *body = new TabBody(manualScroll, freeScroll, initialFree);
    m_tabs = body->stack();
    column->addWidget(body, 1);

    connect(m_close, &QPushButton::clicked, this, [this] {
        // dismissible() speaks only of the free panel's import, so a running manual import is
        // tested separately here and for Cancel.
        if (dismissible() && !m_submitting) {
            emit closeRequested();
        }
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (dismissible() && !m_submitting) {
            emit closeRequested();
        }
    });
    connect(m_manualChip, &QPushButton::clicked, this, [this] { setFreeTab(false); });
    connect(m_freeChip, &QPushButton::clicked, this, [this] { setFreeTab(true); });
    QPointer<ImportSubscriptionDialog> self(this);
    connect(m_import, &QPushButton::clicked, this, [self] {
        if (self) {
            // A slot cannot wait for a coroutine, so the task is handed to QCoro::connect. The
            // callback is empty because submit() shows its own errors and its success message.
            QCoro::connect(self->submit(), self.data(), [] {});
        }
    });
    retranslate();
    // setFreeTab() ignores a tab that is already current, so the panel for a dialog opened on the
    // free tab is built here.
    if (m_freeTab) {
        showFreePanel();
    }
}

// The width is fixed and the height comes from the column layout at that width. With side margins
// of 24 each, TabBody is asked for its height at 512.
QSize ImportSubscriptionDialog::sizeHint() const
{
    return { 560, heightForWidth(560) };
}

void ImportSubscriptionDialog::setFreeTab(bool free)
{
    // Ignoring the current tab also means that clicking the free chip again does not throw away
    // the panel in use.
    if (m_submitting || m_freeBusy || free == m_freeTab) {
        return;
    }
    m_freeTab = free;
    if (free) {
        // The panel is in place before refresh() turns the page. On leaving the free tab the old
        // panel stays in its host until the tab is entered again.
        showFreePanel();
    }
    refresh();
}

// Locked during both kinds of import, because importOne reads m_hours anew for each entry: a
// change midway would give entries of one batch different intervals. A value outside kHours is
// stored too, but selects no chip.
void ImportSubscriptionDialog::setIntervalHours(int hours)
{
    if (m_submitting || m_freeBusy) {
        return;
    }
    m_hours = hours;
    refresh();
}

void ImportSubscriptionDialog::showFreePanel()
{
    // A new panel each time the tab is shown: it refreshes the catalog and marks the stored entries.
    // The old one leaves the layout at once: until it is deleted it would otherwise take room beside the new one.
    if (m_freePanel) {
        m_freeHost->layout()->removeWidget(m_freePanel);
        m_freePanel->hide();
        m_freePanel->deleteLater();
        m_freePanel = nullptr;
    }
    // A build without the free-subscription client key could only fail to fetch the catalog: it says so instead.
    const bool offered = freeSubscriptionsAvailable();
    // Three cases end in a null panel and so in the note: no client key, no factory installed, or
    // a factory that returns null. The first has its own text and object name.
    QWidget *panel = offered && panelFactory() ? panelFactory()(m_container, panelHooks()) : nullptr;
    if (!panel) {
        TextPair text { QStringLiteral("Free subscriptions are not available right now."),
            QStringLiteral("暂时无法获取免费订阅") };
        if (!offered) {
            text = { QStringLiteral("This build of Vesk has no free subscriptions."),
                QStringLiteral("此版本的 Vesk 不提供免费订阅") };
        }
        auto *note = new QLabel(vesk::tr(this, text));
        note->setObjectName(offered ? QStringLiteral("import-subscription-free-unavailable")
                                    : QStringLiteral("import-subscription-free-none"));
        note->setAlignment(Qt::AlignCenter);
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("color: #78839A; font-size: 12px;"));
        panel = note;
    }
    // The note is kept in m_freePanel like a real panel, so the next call removes it in the same
    // way. The host takes ownership when the layout adds it.
    m_freePanel = panel;
    m_freeHost->layout()->addWidget(panel);
}

// The hooks hold a guarded pointer to the dialog, which may close first, but a plain pointer to
// the container, which must outlive them. The coroutine hooks read their captures from the
// function object even after a wait, so the caller must keep the hooks until a started task has
// ended.
FreeSubscriptionPanelHooks ImportSubscriptionDialog::panelHooks()
{
    QPointer<ImportSubscriptionDialog> self(this);
    ProviderContainer *container = &m_container;
    FreeSubscriptionPanelHooks hooks;
    hooks.existingUrls = [container]() -> QCoro::Task<std::set<QString>> {
        auto service = container->read(nodesServiceProvider);
        auto task = service->listSubscriptions();
        const std::vector<Json> records = co_await std::move(task);
        std::set<QString> urls;
        for (const Json &record : records) {
            // Records without a "url", or with one that is not a string, are passed over.
            const auto found = record.find("url");
            if (found != record.end() && found->is_string()) {
                urls.insert(QString::fromStdString(found->get<std::string>()));
            }
        }
        co_return urls;
    };
    // What each entry's import left out, for its row in the panel; lives as long as the hooks do.
    auto leftOuts = std::make_shared<std::map<qint64, LeftOutLinks>>();
    hooks.importOne = [self, container, leftOuts](FreeSubscriptionEntry entry) -> QCoro::Task<int> {
        // The interval is fixed while the panel imports: tab and chips are frozen then.
        const qint64 seconds = qint64(self ? self->m_hours : 6) * 3600;
        auto service = container->read(nodesServiceProvider);
        auto task = service->addSubscriptionWithReport(seconds, entry.name, entry.url);
        // A failure here leaves the task at once: no note is recorded, the lists are not reloaded,
        // and the caller gets the exception.
        const SubscriptionUpdate update = co_await std::move(task);
        const int count = update.nodeCount;
        (*leftOuts)[entry.id] = update.leftOut;
        // useFreeSubscription() searches this provider's list without reloading it, so the new
        // subscription has to be in it before the panel offers to connect.
        container->read(subscriptionsProvider)->reload();
        try {
            auto refresh = container->read(nodesProvider)->refresh();
            co_await std::move(refresh);
        } catch (...) {
            // The subscription is stored; the list shows its own error.
        }
        co_return count;
    };
    hooks.leftOutNote = [self, leftOuts](qint64 entryId) {
        const auto found = leftOuts->find(entryId);
        // An entry not imported through these hooks has no record, and neither it nor a closed
        // dialog yields a note. Importing an entry again replaces its record.
        if (!self || found == leftOuts->end()) {
            return QString();
        }
        return leftOutLinksNote(self.data(), found->second.count, found->second.firstReason);
    };
    // The hook takes the Chinese text first, while vesk::tr takes the English one first, hence the
    // swapped arguments. Without the dialog the current app language decides.
    hooks.translate = [self](const QString &zh, const QString &en) {
        return self ? vesk::tr(self.data(), en, zh) : AppI18n::pickCurrent({ en, zh });
    };
    // The panel must report false after every true, also when its import fails. Otherwise the
    // chips and close buttons stay disabled and DismissGuard keeps swallowing clicks and Escape.
    hooks.busy = [self](bool busy) {
        if (self) {
            self->m_freeBusy = busy;
            self->refresh();
        }
    };
    // In other cases the hook stays empty, and calling an empty std::function throws, so the panel
    // has to test it first.
    if (m_fromEmptySidebar) {
        hooks.sidebarImport = [self](std::vector<FreeSubscriptionEntry> entries, int) -> QCoro::Task<> {
            if (self) {
                auto task = self->checkSidebarImport(std::move(entries));
                co_await std::move(task);
            }
        };
    }
    hooks.connectSubscription = [self](FreeSubscriptionEntry entry) -> QCoro::Task<> {
        if (self) {
            auto task = self->useFreeSubscription(std::move(entry));
            co_await std::move(task);
        }
    };
    return hooks;
}

// Finds the stored subscription by its URL, since the entry's id is the catalog's. The first match
// is taken; with no match nothing happens and the dialog stays open. Otherwise the dialog closes
// first and the connection goes on without it.
QCoro::Task<> ImportSubscriptionDialog::useFreeSubscription(FreeSubscriptionEntry entry)
{
    std::optional<NodeSubscription> chosen;
    for (const NodeSubscription &subscription : m_container.read(subscriptionsProvider)->subscriptions()) {
        if (subscription.url.trimmed() == entry.url.trimmed()) {
            chosen = subscription;
            break;
        }
    }
    if (!chosen) {
        co_return;
    }
    // Everything needed later is fetched now: closeRequested may lead to the dialog's deletion,
    // and from then on only locals are used.
    auto controller = m_container.read(desktopConnectionControllerProvider);
    QPointer<QWidget> messageArea = window();
    const auto go = m_navigation.go;
    emit closeRequested();
    if (go) {
        go(QStringLiteral("/home"));
    }
    try {
        auto task = controller->connectSubscription(*chosen);
        co_await std::move(task);
    } catch (...) {
        // The error appears on the window that held the dialog, provided that window still exists
        // once the attempt has failed.
        if (messageArea) {
            showSnackBar(messageArea, vesk::fullErrorText(std::current_exception()));
        }
    }
}

// Turns the imported entries into subscription ids and leaves them for the nodes page. It waits
// for nothing itself; it is a coroutine because the hook has to return a task.
QCoro::Task<> ImportSubscriptionDialog::checkSidebarImport(std::vector<FreeSubscriptionEntry> entries)
{
    std::set<QString> urls;
    for (const FreeSubscriptionEntry &entry : entries) {
        urls.insert(entry.url.trimmed());
    }
    // The fresh list is needed for the ids given on storing. An entry with catalog id 3 may be
    // stored as subscription 17; the trimmed URLs match, and 17 goes into the request.
    const std::vector<NodeSubscription> subscriptions = m_container.read(subscriptionsProvider)->reload();
    std::vector<qint64> ids;
    for (const NodeSubscription &subscription : subscriptions) {
        if (urls.contains(subscription.url.trimmed())) {
            ids.push_back(subscription.id);
        }
    }
    // The nodes page takes the request and starts the sidebar's test of the new nodes.
    m_container.read(sidebarFreeImportProvider)->setValue(SidebarFreeImportRequest { std::move(ids) });
    QPointer<ImportSubscriptionDialog> self(this);
    const auto go = m_navigation.go;
    // After the next frame, so that the panel has finished its own work on this frame.
    QTimer::singleShot(0, this, [self, go] {
        if (!self) {
            return;
        }
        // The callback uses its own copy of the navigation function, because the dialog may be
        // gone after this signal. The request was set earlier, so it is there when the nodes page
        // opens.
        emit self->closeRequested();
        if (go) {
            go(QStringLiteral("/nodes?tab=subscriptions"));
        }
    });
    co_return;
}

// Checks the input, stores the subscription, reloads the lists and closes the dialog, or shows the
// reason in the manual tab and leaves it open for another try.
QCoro::Task<> ImportSubscriptionDialog::submit()
{
    if (m_submitting) {
        co_return;
    }
    const QString name = m_name->text().trimmed();
    const QString url = m_url->text().trimmed();
    // The first failed check wins: with both fields empty, the message about the name is shown.
    // Neither check sets m_submitting, so the form stays usable.
    if (name.isEmpty()) {
        m_error = vesk::tr(this, QStringLiteral("Enter a subscription name"), QStringLiteral("请输入订阅名称"));
        refresh();
        co_return;
    }
    if (!url.startsWith(QLatin1String("http"))) {
        m_error = vesk::tr(this, QStringLiteral("The subscription URL must start with http/https"),
            QStringLiteral("订阅 URL 必须以 http/https 开头"));
        refresh();
        co_return;
    }
    m_error.clear();
    // Set before the first wait, so a second call returns at the top while this one is running.
    m_submitting = true;
    refresh();
    QPointer<ImportSubscriptionDialog> self(this);
    const TextPair added { QStringLiteral("Added subscription"), QStringLiteral("已添加订阅") };
    // The texts, the interval and the container are taken before the wait, because the handlers
    // below may run when the dialog no longer exists and its members cannot be read.
    const QString addedText = vesk::tr(this, added);
    const QString viaBoth = vesk::tr(this,
        QStringLiteral("Unable to download through the current proxy or directly. Check the connection and URL."),
        QStringLiteral("无法通过当前代理或直连下载订阅，请检查代理连接和订阅地址"));
    const QString directOnly
        = vesk::tr(this, QStringLiteral("Unable to download directly. Connect a working node and try again."),
            QStringLiteral("无法直连下载订阅，请先连接可用节点后重试"));
    const QString failed = vesk::tr(this, QStringLiteral("Import failed"), QStringLiteral("导入失败"));
    const qint64 seconds = qint64(m_hours) * 3600;
    ProviderContainer &container = m_container;
    // Doubles as the result: it stays empty on success, and both handlers put a text into it.
    QString failure;
    SubscriptionUpdate update;
    try {
        auto service = container.read(nodesServiceProvider);
        auto add = service->addSubscriptionWithReport(seconds, name, url);
        update = co_await std::move(add);
        auto refreshNodes = container.read(nodesProvider)->refresh();
        co_await std::move(refreshNodes);
        container.read(subscriptionsProvider)->reload();
    } catch (const SubscriptionDownloadException &error) {
        // The exception tells whether a proxy was tried, which decides between the advice to check
        // the connection and the advice to connect a node first.
        failure = error.viaProxy() ? viaBoth : directOnly;
    } catch (...) {
        failure = failed + QStringLiteral(": ") + vesk::fullErrorText(std::current_exception());
    }
    // The barrier and Escape still work during a manual import, as dismissible() does not look at
    // m_submitting. The subscription may then be stored with no dialog left to report it.
    if (!self) {
        co_return;
    }
    if (!failure.isEmpty()) {
        // Reset on failure alone. After a success the flag stays set, so the form remains locked
        // until the dialog is gone.
        m_submitting = false;
        m_error = failure;
        refresh();
        co_return;
    }
    // The window and the whole message are obtained before closeRequested, since both need the
    // dialog. For the name "Work" the English message is "Added subscription 「Work」", followed by
    // " · " and the note if links were left out.
    QWidget *host = window();
    QString message = addedText + QStringLiteral(" 「") + name + QStringLiteral("」");
    if (const QString note = leftOutLinksNote(this, update.leftOut.count, update.leftOut.firstReason);
        !note.isEmpty()) {
        message += QStringLiteral(" · ") + note;
    }
    emit closeRequested();
    showSnackBar(host, message);
}

// Sets the widgets from the state fields alone, so it can be called any number of times; each
// method that changes such a field has to call it afterwards.
void ImportSubscriptionDialog::refresh()
{
    const bool locked = m_submitting || m_freeBusy;
    m_tabs->setCurrentIndex(m_freeTab ? 1 : 0);
    styleChip(m_manualChip, !m_freeTab, !locked);
    styleChip(m_freeChip, m_freeTab, !locked);
    for (const auto &chips : m_intervalChips) {
        for (std::size_t i = 0; i < chips.size(); ++i) {
            // With m_hours at 6, the second chip of both rows is drawn as selected.
            styleChip(chips[i], kHours[i] == m_hours, !locked);
        }
    }
    m_close->setEnabled(!locked);
    m_cancel->setEnabled(!locked);
    // The free panel's import need not be tested here: this button is on the manual page, which
    // cannot be reached while the tabs are locked.
    m_import->setEnabled(!m_submitting);
    m_import->setText(m_submitting ? QString() : vesk::tr(this, QStringLiteral("Import"), QStringLiteral("导入")));
    m_importBusy->setVisible(m_submitting);
    m_error_label->setVisible(!m_error.isEmpty());
    m_error_label->setText(m_error);
    // Showing or hiding the error label alters the height the dialog asks for, so the surrounding
    // layout is told to ask again.
    updateGeometry();
}

// The Import button is left to refresh(), because its text also depends on whether an import is
// running; the call at the end is therefore part of the translation.
void ImportSubscriptionDialog::retranslate()
{
    m_title->setText(vesk::tr(this, QStringLiteral("Import subscription"), QStringLiteral("导入订阅")));
    m_close->setToolTip(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
    m_manualChip->setText(vesk::tr(this, QStringLiteral("Manual import"), QStringLiteral("手动导入")));
    m_freeChip->setText(vesk::tr(this, QStringLiteral("Free subscriptions"), QStringLiteral("免费订阅")));
    m_nameCaption->setText(vesk::tr(this, QStringLiteral("Subscription name"), QStringLiteral("订阅名称")));
    m_name->setPlaceholderText(
        vesk::tr(this, QStringLiteral("e.g. Vesk main subscription"), QStringLiteral("例如：Vesk 主订阅")));
    m_urlCaption->setText(vesk::tr(this, QStringLiteral("Subscription URL"), QStringLiteral("订阅 URL")));
    for (QLabel *label : m_intervalCaptions) {
        label->setText(vesk::tr(this, QStringLiteral("Automatic update interval"), QStringLiteral("自动更新间隔")));
    }
    for (const auto &chips : m_intervalChips) {
        for (std::size_t i = 0; i < chips.size(); ++i) {
            chips[i]->setText(QString::number(kHours[i]) + QLatin1Char(' ')
                + trCount(this, kHours[i], QStringLiteral("hour"), QStringLiteral("hours"), QStringLiteral("小时")));
        }
    }
    m_cancel->setText(vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")));
    refresh();
}

void ImportSubscriptionDialog::changeEvent(QEvent *event)
{
    // Texts are looked up through this widget, and the dialog is built without a parent before a
    // DesktopLocaleScope receives it. A change of parent therefore calls for picking them again,
    // just as a change of language does.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void ImportSubscriptionDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(0x14FFFFFF), 1));
    painter.setBrush(QColor::fromRgba(0xFF0A1020));
    // The half-pixel inset puts the middle of the one-pixel outline on pixel centres, so the
    // border is not cut off at the widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// Completes at once without a context widget. The context is used only before the wait, so it may
// disappear while the dialog is open; the container must last as long as the dialog.
QCoro::Task<> showImportSubscriptionDialog(ProviderContainer &container, QWidget *context, bool initialFree,
    bool fromEmptySidebar, ImportSubscriptionDialog::Navigation navigation)
{
    if (!context) {
        co_return;
    }
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *dialog = new ImportSubscriptionDialog(container, initialFree, fromEmptySidebar, std::move(navigation));
    scope->setContent(dialog);
    // 85 percent of the window's height, but at least 320: a window 800 high gives 680, while one
    // 300 high would give 255 and gets 320.
    const int height = std::max(320, int(context->window()->height() * 0.85));
    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(560, height));
    layer->installEventFilter(new DismissGuard(dialog, layer));
    // This path does not pass through DismissGuard, so whoever emits closeRequested decides
    // beforehand whether closing is allowed.
    QObject::connect(dialog, &ImportSubscriptionDialog::closeRequested, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

} // namespace vesk
