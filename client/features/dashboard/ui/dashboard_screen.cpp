/*
 * Builds the home page and the language drop-down in its toolbar, and turns clicks into controller
 * calls. State comes from providers in a shared container: change signals refresh the world map,
 * the chart and the drop-down, while the pickers read their lists when they open. A picker's
 * answer or a connect button yields a coroutine that runAction awaits, so failures of these
 * actions meet in one place. The regions are placed by hand in relayout, which needs the child
 * widgets the constructor creates. Dialog and coroutine callbacks can outlive the page, so they
 * hold a QPointer and check it first.
 */
#include "client/features/dashboard/ui/dashboard_screen.h"

#include "client/features/dashboard/map/outlet_world_map.h"
#include "client/features/dashboard/state/dashboard_providers.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/language/app_language.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/ui/current_node_card.h"
#include "client/features/dashboard/ui/dashboard_format.h"
#include "client/features/dashboard/ui/failure_text.h"
#include "client/features/dashboard/ui/glyph.h"
#include "client/features/dashboard/ui/hero_card.h"
#include "client/features/dashboard/ui/picker_dialogs.h"
#include "client/features/dashboard/ui/proxy_listener_controls.h"
#include "client/features/dashboard/ui/speed_test_card.h"
#include "client/features/dashboard/ui/stats_strip.h"
#include "client/features/dashboard/ui/traffic_chart.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_list_notifier.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/desktop_toolbar.h"

#include <QEvent>
#include <QFontInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include <set>

namespace vesk::dashboard {

namespace {

// Asks QFontInfo for the size the theme's 12 px font really resolves to, not the size requested.
// relayout hands it to outletCardHeight: 12 gives a card of 104, 16 one of 128.
qreal scaledTwelve()
{
    return QFontInfo(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal)).pixelSize();
}

// The empty map area; the world map comes to fill it.
class MapArea : public QWidget {
public:
    MapArea() { setObjectName(QStringLiteral("dashboard-map-area")); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The half-pixel inset puts the 1 px outline on pixel centres. In a 100 px wide area the
        // path runs from 0.5 to 99.5, so the stroke covers 0 to 100 and is not cut off at the
        // edge.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(path, AppPalette::color(AppPalette::raised));
        painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
        painter.drawPath(path);
    }
};

} // namespace

LanguageQuickSwitcher::LanguageQuickSwitcher(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_dropdown(new DesktopDropdown<QString>(this))
{
    setObjectName(QStringLiteral("dashboard-language-switcher"));
    setFixedSize(190, 34);
    DropdownDecoration decoration;
    // The left padding of 32 leaves room for the icon: it starts at 12 and is 14 wide, so it ends
    // at 26 with 6 px before the text.
    decoration.contentPadding = QMargins(32, 8, 12, 8);
    m_dropdown->setDecoration(decoration);
    m_dropdown->setMenuMaxHeight(288);
    m_dropdown->setMinItemHeight(34);
    m_dropdown->setGeometry(0, 0, 190, 34);
    auto *icon = new GlyphView(QStringLiteral("languages"), AppPalette::color(AppPalette::textSecondary), 14, this);
    // A 14 px icon in a 34 px high control is centred at (34 − 14) / 2 = 10.
    icon->move(12, 10);
    icon->raise();
    // With this widget as context object, the connection ends when the widget is destroyed, so the
    // captured pointer cannot dangle.
    connect(container.read(appLanguageProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    rebuild();
}

// The value of an option is what rebuild later hands to setLocale: "system" for the first, a
// language code for the others.
std::vector<DesktopDropdownOption<QString>> LanguageQuickSwitcher::options(const QString &language)
{
    std::vector<DesktopDropdownOption<QString>> options;
    options.push_back({ QStringLiteral("system"),
        AppI18n::pick(QStringLiteral("System default"), language, QStringLiteral("跟随系统")), std::nullopt, true });
    for (const AppLanguage &entry : AppI18n::availableLanguages()) {
        // A Chinese page shows native names alone. On other pages just the page's own language
        // does; the remaining entries add the English name after a slash, so that a reader can
        // recognise a script they don't know.
        const bool nativeOnly = language == QLatin1String("zh") || language == entry.code;
        options.push_back(
            { entry.code, nativeOnly ? entry.nativeName : entry.nativeName + QStringLiteral(" / ") + entry.englishName,
                std::nullopt, true });
    }
    return options;
}

void LanguageQuickSwitcher::rebuild()
{
    if (m_container->isDisposed()) {
        return;
    }
    const QString stored = m_container->read(appStorageProvider)->locale();
    // "system" is itself an option value and must stay as stored. Other values are normalized
    // before they are matched against the option codes.
    const QString value = stored == QLatin1String("system") ? stored : AppI18n::normalize(stored);
    QPointer<LanguageQuickSwitcher> self(this);
    ProviderContainer *container = m_container;
    // The labels follow the locale scope around this widget, which depends on its ancestors; that
    // is why changeEvent rebuilds after a new parent too.
    m_dropdown->rebuild(value, options(DesktopLocaleScope::of(this)), [self, container](const QString &chosen) {
        if (!self || container->isDisposed()) {
            return;
        }
        std::shared_ptr<AppStorage> storage = container->read(appStorageProvider);
        // The coroutine lambda captures nothing and takes its state as parameters. Parameters are
        // copied into the coroutine frame, whereas captures would die with the temporary lambda at
        // the first suspension. The shared pointer in the frame also keeps the storage alive until
        // the write has ended.
        [](std::shared_ptr<AppStorage> storage, QString chosen, QPointer<LanguageQuickSwitcher> self) -> QCoro::Task<> {
            try {
                co_await storage->setLocale(chosen);
            } catch (...) {
                // The switcher may have been destroyed during the await; the failure is then
                // dropped, as there is no widget left to show it on.
                if (self) {
                    showSnackBar(self, failureDescription(std::current_exception()), SnackBarWidth::FillWindow);
                }
            }
        }(storage, chosen, self);
    });
}

void LanguageQuickSwitcher::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

DashboardScreen::DashboardScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_toolbar(nullptr)
    , m_language(new LanguageQuickSwitcher(container))
    , m_body(new QWidget)
    , m_mapArea(new MapArea)
{
    setObjectName(QStringLiteral("page-home"));
    // Qt no longer clears the background with this attribute, so paintEvent has to cover the full
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Created here and not in the initializer list, because m_toolbar is declared before
    // m_language and would be initialized before the switcher it takes exists. The title follows
    // at the end of the constructor.
    m_toolbar = new DesktopToolbar(QString(), nullptr, { m_language });
    m_body->setObjectName(QStringLiteral("dashboard-content"));

    m_mapArea->setParent(m_body);
    // The world map fills the area; the statistics, the chart and the speed card lie over it.
    std::shared_ptr<DashboardVmNotifier> vm = container.read(dashboardVmProvider);
    m_worldMap = new OutletWorldMap(container, vm->value(), m_mapArea);
    // The map is the context object and the notifier the sender, so both raw pointers are valid
    // whenever the lambda runs. Capturing the shared pointer instead would make the notifier keep
    // itself alive through its own connection.
    connect(vm.get(), &Notifier::changed, m_worldMap, [map = m_worldMap, vm = vm.get()] { map->setVm(vm->value()); });
    // Siblings stack in order of creation: these three must come after the world map, or it would
    // cover them.
    m_stats = new Stats2x2(container, m_mapArea);
    m_chart = new TrafficChart24h(m_mapArea);
    m_speed = new SpeedTestCard(container, m_mapArea);

    QPointer<DashboardScreen> self(this);
    // Wraps a controller method as a button callback. The controller is read from the container at
    // the click, not now, and the task it returns goes to runAction.
    const auto controllerCall = [self](auto method) {
        return [self, method] {
            if (!self) {
                return;
            }
            std::shared_ptr<DesktopConnectionController> controller
                = self->m_container->read(desktopConnectionControllerProvider);
            self->runAction(((*controller).*method)());
        };
    };
    // Must exist before the outlet card, which takes it as a constructor argument.
    m_hero = new HeroCard(container, controllerCall(&DesktopConnectionController::connect),
        controllerCall(&DesktopConnectionController::reconnect),
        controllerCall(&DesktopConnectionController::disconnect));
    CurrentNodeCard::Actions actions;
    actions.onSwitchNode = [this] { showNodePicker(); };
    actions.onSwitchSubscription = [this] { showSubscriptionPicker(); };
    actions.onSwitchGroup = [this] { showGroupPicker(); };
    actions.onSwitchFrontProxy = [this] { showFrontProxyPicker(); };
    actions.onSwitchPolicy = [this] { showPolicyPicker(); };
    m_card = new CurrentNodeCard(container, std::move(actions), m_hero, m_body);
    m_listener = new ProxyListenerControls(container, m_body);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    column->addWidget(m_body, 1);
    // The column layout sets the body's size, which can change without a resize of the page, for
    // example when the toolbar's height changes. The filter catches those cases.
    m_body->installEventFilter(this);

    connect(container.read(trafficHistoryProvider).get(), &Notifier::changed, this, [this] { applyHistory(); });
    m_toolbar->setTitle(trKey(this, QStringLiteral("nav.dashboard")));
    applyHistory();
}

// isHidden is about this widget's own hidden state: a page whose window is merely not visible
// still counts as shown. The container check lets callers read providers right after a true
// result.
bool DashboardScreen::isStillShown() const
{
    return !isHidden() && !m_container->isDisposed();
}

// Starts the operation's await and returns at once; callers don't wait for the outcome. The task
// is moved into the coroutine frame, which owns it until it finishes.
void DashboardScreen::runAction(QCoro::Task<> operation)
{
    QPointer<DashboardScreen> self(this);
    [](QPointer<DashboardScreen> self, QCoro::Task<> operation) -> QCoro::Task<> {
        try {
            co_await std::move(operation);
        } catch (...) {
            // Both checks come after the await, when the page may have been destroyed or hidden.
            // The failure is then swallowed, not rethrown, since nobody awaits this coroutine.
            if (self && self->isStillShown()) {
                showSnackBar(self, failureDescription(std::current_exception()), SnackBarWidth::FillWindow);
            }
        }
    }(self, std::move(operation));
}

void DashboardScreen::showMessage(const QString &text)
{
    showSnackBar(this, text, SnackBarWidth::FillWindow);
}

// Offers the nodes that availableNodesForSwitch lets through. If there are none, the message tells
// an empty node list apart from one in which no node qualifies.
void DashboardScreen::showNodePicker()
{
    ProviderContainer &c = *m_container;
    const NodeList nodes = c.read(nodesProvider)->nodes();
    std::vector<Node> available = availableNodesForSwitch(nodes);
    if (available.empty()) {
        showMessage(nodes.empty() ? vesk::tr(this, QStringLiteral("Add a node first"), QStringLiteral("请先添加节点"))
                                  : vesk::tr(this, QStringLiteral("The current exit has no available nodes"),
                                      QStringLiteral("当前出口没有可用节点")));
        return;
    }
    QPointer<DashboardScreen> self(this);
    NodePickerDialog::open(this, std::move(available), c.read(subscriptionsProvider)->subscriptions(),
        c.read(currentNodeIdProvider)->value(), false, [self](std::optional<NodePickerChoice> choice) {
            // The answer arrives later, so the page is checked again. No choice, or one that holds
            // no node, changes nothing.
            if (!self || !self->isStillShown() || !choice || !std::holds_alternative<Node>(*choice)) {
                return;
            }
            const Node node = std::get<Node>(*choice);
            std::shared_ptr<DesktopConnectionController> controller
                = self->m_container->read(desktopConnectionControllerProvider);
            self->runAction(controller->selectNode(node));
        });
}

void DashboardScreen::showSubscriptionPicker()
{
    ProviderContainer &c = *m_container;
    std::optional<qint64> selected;
    if (const auto &current = c.read(currentSubscriptionProvider)->value()) {
        selected = current->id;
    }
    QPointer<DashboardScreen> self(this);
    // The namespace is needed: inside this method the plain name finds the member function of the
    // same name, which takes no arguments.
    dashboard::showSubscriptionPicker(
        this, selected, c.read(subscriptionsProvider)->subscriptions(), [self](std::optional<NodeSubscription> choice) {
            if (!self || !self->isStillShown() || !choice) {
                return;
            }
            const NodeSubscription subscription = *choice;
            std::shared_ptr<DesktopConnectionController> controller
                = self->m_container->read(desktopConnectionControllerProvider);
            self->runAction(controller->selectSubscription(subscription));
        });
}

void DashboardScreen::showGroupPicker()
{
    ProviderContainer &c = *m_container;
    std::vector<NodeGroup> groups = c.read(nodeGroupsProvider)->groups();
    if (groups.empty()) {
        showMessage(vesk::tr(this, QStringLiteral("Create a node group first"), QStringLiteral("请先创建节点组")));
        return;
    }
    QPointer<DashboardScreen> self(this);
    openGroupPicker(c, this, std::move(groups), c.read(currentNodeGroupIdProvider)->value(),
        [self](std::optional<NodeGroup> choice) {
            if (!self || !self->isStillShown() || !choice) {
                return;
            }
            const NodeGroup group = *choice;
            std::shared_ptr<DesktopConnectionController> controller
                = self->m_container->read(desktopConnectionControllerProvider);
            self->runAction(controller->selectNodeGroup(group));
        });
}

// Picks the node placed in front of the current outlet, which can be a node, a group or both;
// without either there is nothing to put it before.
void DashboardScreen::showFrontProxyPicker()
{
    ProviderContainer &c = *m_container;
    const std::optional<Node> &node = c.read(currentNodeProvider)->value();
    const std::optional<NodeGroup> &group = c.read(currentNodeGroupProvider)->value();
    if (!node && !group) {
        showMessage(vesk::tr(this, QStringLiteral("Select an outlet first"), QStringLiteral("请先选择出口")));
        return;
    }
    // The outlet's own nodes can't be their own front proxy. With current node 7 and a group of 7
    // and 9, the set is {7, 9} and neither is offered.
    std::set<qint64> excluded;
    if (node) {
        excluded.insert(node->id);
    }
    if (group) {
        excluded.insert(group->nodeIds.begin(), group->nodeIds.end());
    }
    std::vector<Node> candidates;
    for (const Node &candidate : availableNodesForSwitch(c.read(nodesProvider)->nodes())) {
        if (!excluded.contains(candidate.id)) {
            candidates.push_back(candidate);
        }
    }
    QPointer<DashboardScreen> self(this);
    NodePickerDialog::open(this, std::move(candidates), c.read(subscriptionsProvider)->subscriptions(),
        c.read(currentFrontProxyNodeIdProvider)->value(), true, [self](std::optional<NodePickerChoice> choice) {
            if (!self || !self->isStillShown() || !choice) {
                return;
            }
            // Two kinds of empty differ here: a missing choice returned above and leaves the
            // setting alone, while a choice that holds no node passes an empty front to
            // setFrontProxy.
            std::optional<Node> front;
            if (std::holds_alternative<Node>(*choice)) {
                front = std::get<Node>(*choice);
            }
            std::shared_ptr<DesktopConnectionController> controller
                = self->m_container->read(desktopConnectionControllerProvider);
            self->runAction(controller->setFrontProxy(front));
        });
}

void DashboardScreen::showPolicyPicker()
{
    ProviderContainer &c = *m_container;
    std::vector<Policy> offered;
    for (const Policy &policy : c.read(policyListProvider)->policies()) {
        // Policies without an id or without rules are left out, so the message below also appears
        // when policies exist but none qualifies.
        if (policy.id && !policy.rules.empty()) {
            offered.push_back(policy);
        }
    }
    if (offered.empty()) {
        showMessage(vesk::tr(this, QStringLiteral("No available policies"), QStringLiteral("当前没有可用策略")));
        return;
    }
    // Stays empty without an active policy, so the picker opens with no selection.
    std::optional<qint64> selected;
    if (const auto &active = c.read(activePolicyProvider)->value()) {
        selected = active->id;
    }
    QPointer<DashboardScreen> self(this);
    openPolicyPicker(this, std::move(offered), selected, [self](std::optional<Policy> choice) {
        if (!self || !self->isStillShown() || !choice) {
            return;
        }
        const Policy policy = *choice;
        std::shared_ptr<DesktopConnectionController> controller
            = self->m_container->read(desktopConnectionControllerProvider);
        self->runAction(controller->selectPolicy(policy));
    });
}

// Feeds the chart from the traffic history. It runs on history changes and at the end of relayout,
// because the compact flag depends on the map area's size as well as on the data.
void DashboardScreen::applyHistory()
{
    if (m_container->isDisposed()) {
        return;
    }
    const TrafficHistory &history = m_container->read(trafficHistoryProvider)->history();
    const MapAreaLayout layout = mapAreaLayout(QSizeF(m_mapArea->size()));
    m_chart->setData(history.direct, history.proxy, twoDecimalRate(history.peak()), twoDecimalRate(history.average()),
        layout.chartCompact);
}

// Stacks map area, outlet card and listener controls with 8 px gaps inside a 16 px margin. The two
// lower rows get their heights first and the map takes the rest. With a body of 1200 × 800, a card
// of 104 and listener controls of 60, the inner height is 768 and the map gets 768 − 8 − 104 − 8 −
// 60 = 588; the card starts at 612, the controls at 724, ending at 784.
void DashboardScreen::relayout()
{
    const QRectF box = contentBox(QSizeF(m_body->size()));
    m_content = box.toRect();
    const QRect inner = m_content.adjusted(16, 16, -16, -16);
    const int cardHeight = outletCardHeight(scaledTwelve());
    // The inner width can be zero or negative while the body is narrower than the margins;
    // heightForWidth is asked for at least 1.
    const int listenerHeight = m_listener->heightForWidth(std::max(1, inner.width()));
    const int mapHeight = std::max(0, inner.height() - 8 - cardHeight - 8 - listenerHeight);
    m_mapArea->setGeometry(inner.left(), inner.top(), inner.width(), mapHeight);
    m_worldMap->setGeometry(m_mapArea->rect());
    m_card->setGeometry(inner.left(), inner.top() + mapHeight + 8, inner.width(), cardHeight);
    m_listener->setGeometry(inner.left(), inner.top() + mapHeight + 8 + cardHeight + 8, inner.width(), listenerHeight);

    // Read after setGeometry above, so the overlay regions follow the new size of the map area.
    const MapAreaLayout layout = mapAreaLayout(QSizeF(m_mapArea->size()));
    // The cards over the map change sides in a right-to-left language; the map below them does not.
    const auto place = [this](QWidget *card, const QRectF &box) {
        // Mirrors the box within the map area when the direction is right-to-left: in an area 800
        // wide, a box at x 12 with width 200 moves to 800 − 12 − 200 = 588.
        card->setGeometry(QStyle::visualRect(layoutDirection(), m_mapArea->rect(), box.toRect()));
    };
    m_stats->setVisible(layout.showStats);
    // The strip's rectangle is applied just when the layout shows it; a hidden strip keeps its old
    // geometry.
    if (layout.showStats) {
        place(m_stats, layout.stats);
    }
    place(m_chart, layout.chart);
    place(m_speed, layout.speed);
    m_speed->setCompact(layout.speedCompact);
    applyHistory();
}

void DashboardScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

bool DashboardScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_body && event->type() == QEvent::Resize) {
        relayout();
    }
    // The event is passed on, so the body still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void DashboardScreen::changeEvent(QEvent *event)
{
    // A new parent can bring another locale scope, so it is treated like a language change.
    // Translated texts can alter the height the listener controls need, hence the new layout.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        m_toolbar->setTitle(trKey(this, QStringLiteral("nav.dashboard")));
        relayout();
    } else if (event->type() == QEvent::LayoutDirectionChange) {
        relayout();
    }
    QWidget::changeEvent(event);
}

// Fills the full rectangle, as WA_OpaquePaintEvent promises Qt; unpainted parts would show stale
// pixels.
void DashboardScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

} // namespace vesk::dashboard
