/*
 * Builds the dialog that creates or edits a node group and opens it in an overlay layer. Changes
 * of strategy, sort order, selection or the advanced section are stored in fields, and rebuild()
 * then derives the widget state from those fields and the node and subscription providers. The
 * selection is a list of ids kept apart from the node list, so it survives reloads, but just the
 * ids visible at the time are counted and saved. submit() checks the input, locks the form through
 * m_saving, and hands the group to the node groups notifier. The constructor has to create each
 * widget before its final retranslate(), which ends in rebuild().
 */
#include "client/features/node_groups/ui/node_group_dialog.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/core/state/provider_container.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/node_groups/ui/node_group_member_list.h"
#include "client/features/node_groups/ui/node_group_texts.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk {

namespace {

// The label stays empty here; retranslate() gives it its text.
QLabel *fieldLabel()
{
    auto *label = new QLabel;
    QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: #78839A;"));
    // An explicit minimum overrides the one QLabel derives from its text, so a long translation
    // can be squeezed instead of widening its column.
    label->setMinimumWidth(1);
    return label;
}

// A label over a field, one column of a row.
QWidget *labelled(QLabel *label, QWidget *field)
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(label);
    column->addWidget(field);
    return box;
}

// Gives the fallback for text that is empty, not a whole decimal number, or too large for 64 bits:
// with fallback 300, " 45 " gives 45 and "4.5" gives 300. Zero and negative numbers are passed on
// as typed.
qint64 typedInteger(const QString &text, qint64 fallback)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    return ok ? value : fallback;
}

} // namespace

// The widgets are created without a parent and get one when their layouts are attached to the
// dialog. m_members and m_toleranceBox start as null and are set in the body, so nothing may call
// rebuild() before that.
NodeGroupDialog::NodeGroupDialog(
    ProviderContainer &container, std::optional<NodeGroup> edit, Navigation navigation, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_edit(std::move(edit))
    , m_navigation(std::move(navigation))
    , m_title(new QLabel)
    , m_nameLabel(fieldLabel())
    , m_name(new QLineEdit)
    , m_strategyLabel(fieldLabel())
    , m_strategyField(new DesktopDropdown<NodeGroupStrategy>)
    , m_description(new QLabel)
    , m_membersLabel(fieldLabel())
    , m_selectionCount(new QLabel)
    , m_sortField(new DesktopDropdown<NodeGroupMemberSort>)
    , m_selectAll(new QPushButton)
    , m_memberArea(new QStackedWidget)
    , m_loadFailed(new QLabel)
    , m_members(nullptr)
    , m_advancedToggle(new QPushButton)
    , m_advanced(new QWidget)
    , m_urlLabel(fieldLabel())
    , m_url(new QLineEdit)
    , m_intervalLabel(fieldLabel())
    , m_interval(new QLineEdit)
    , m_toleranceBox(nullptr)
    , m_toleranceLabel(fieldLabel())
    , m_tolerance(new QLineEdit)
    , m_errorLabel(new QLabel)
    , m_cancel(new QPushButton)
    , m_submit(new QPushButton)
    , m_close(new QPushButton)
{
    setObjectName(QStringLiteral("node-group-dialog"));
    if (m_edit) {
        m_name->setText(m_edit->name);
        m_strategy = m_edit->strategy;
        // Drops repeated ids but keeps their order, so [4, 7, 4] becomes [4, 7]. A repeated id
        // would outlive a click in toggleNode(), which erases one entry, and would spoil the size
        // comparison in rebuild(): [4, 4] against the visible [4, 7] would count as everything
        // selected.
        for (const qint64 id : m_edit->nodeIds) {
            if (std::find(m_selectedIds.begin(), m_selectedIds.end(), id) == m_selectedIds.end()) {
                m_selectedIds.push_back(id);
            }
        }
        m_url->setText(m_edit->healthCheckUrl);
        m_interval->setText(QString::number(m_edit->interval));
        m_tolerance->setText(QString::number(m_edit->tolerance));
    } else {
        // The two numbers match the fallbacks in submit(), so a new group whose interval or
        // tolerance field is cleared is saved with the values shown at the start. The URL has no
        // such fallback and is saved empty if cleared.
        m_url->setText(defaultNodeProbeUrl());
        m_interval->setText(QStringLiteral("300"));
        m_tolerance->setText(QStringLiteral("50"));
    }

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *icon = new QLabel;
    icon->setPixmap(AppIcons::pixmap(m_edit ? QStringLiteral("pencil") : QStringLiteral("plus"),
        QColor::fromRgba(0xFF3B82F6), 18, devicePixelRatioF()));
    header->addWidget(icon);
    m_title->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    m_title->setStyleSheet(QStringLiteral("color: #E8EDF5;"));
    header->addWidget(m_title);
    header->addWidget(new FeatureHelpButton(FeatureHelpTopic::nodeGroups));
    header->addStretch(1);
    m_close->setObjectName(QStringLiteral("node-group-close"));
    m_close->setFlat(true);
    m_close->setProperty("variant", QStringLiteral("text"));
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setFixedSize(28, 28);
    m_close->setIcon(AppIcons::icon(QStringLiteral("x"), QColor::fromRgba(0xFF8A94A8)));
    header->addWidget(m_close);
    column->addLayout(header);

    m_name->setObjectName(QStringLiteral("node-group-name"));
    m_strategyField->setObjectName(QStringLiteral("node-group-strategy"));
    auto *fields = new QHBoxLayout;
    fields->setSpacing(12);
    fields->addWidget(labelled(m_nameLabel, m_name), 1);
    fields->addWidget(labelled(m_strategyLabel, m_strategyField), 1);
    column->addLayout(fields);
    m_description->setObjectName(QStringLiteral("node-group-strategy-description"));
    m_description->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 11px;"));
    m_description->setWordWrap(true);
    column->addWidget(m_description);

    auto *memberHeader = new QHBoxLayout;
    memberHeader->addWidget(m_membersLabel);
    memberHeader->addStretch(1);
    m_selectionCount->setObjectName(QStringLiteral("node-group-selection-count"));
    m_selectionCount->setStyleSheet(QStringLiteral("color: #78839A; font-size: 10px;"));
    memberHeader->addWidget(m_selectionCount);
    column->addLayout(memberHeader);

    auto *tools = new QHBoxLayout;
    tools->setSpacing(8);
    m_sortField->setObjectName(QStringLiteral("node-group-member-sort"));
    tools->addWidget(m_sortField, 1);
    m_selectAll->setObjectName(QStringLiteral("node-group-select-all"));
    m_selectAll->setProperty("variant", QStringLiteral("outlined"));
    m_selectAll->setCursor(Qt::PointingHandCursor);
    tools->addWidget(m_selectAll);
    column->addLayout(tools);

    QPointer<NodeGroupDialog> self(this);
    // The list reports clicks and leaves the selection to the dialog, which sends the new state
    // back through setContent() in rebuild(). Capturing `this` works because the list becomes a
    // child of the dialog and is destroyed with it.
    m_members = new NodeGroupMemberList({
        [this](qint64 id) { toggleNode(id); },
        [this](int section) { toggleSection(section); },
        [this](qint64 id) { testSubscription(id); },
    });
    auto *spinnerBox = new QLabel;
    spinnerBox->setObjectName(QStringLiteral("node-group-member-loading"));
    spinnerBox->setAlignment(Qt::AlignCenter);
    spinnerBox->setStyleSheet(QStringLiteral("color: #78839A;"));
    spinnerBox->setText(QStringLiteral("…"));
    m_loadFailed->setObjectName(QStringLiteral("node-group-member-failed"));
    m_loadFailed->setAlignment(Qt::AlignCenter);
    m_loadFailed->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
    // The order of these three calls fixes the page numbers that rebuild() uses: 0 for loading, 1
    // for the failure text, 2 for the member list.
    m_memberArea->addWidget(spinnerBox);
    m_memberArea->addWidget(m_loadFailed);
    m_memberArea->addWidget(m_members);
    column->addWidget(m_memberArea, 1);

    m_advancedToggle->setObjectName(QStringLiteral("node-group-advanced"));
    m_advancedToggle->setFlat(true);
    m_advancedToggle->setProperty("variant", QStringLiteral("text"));
    m_advancedToggle->setCursor(Qt::PointingHandCursor);
    m_advancedToggle->setStyleSheet(QStringLiteral("QPushButton { color: #8A94A8; text-align: left; border: none; }"));
    column->addWidget(m_advancedToggle, 0, Qt::AlignLeft);

    const QFont mono = AppTheme::makeFont(AppTheme::monoFamilies(), 11, QFont::Normal);
    m_url->setObjectName(QStringLiteral("node-group-health-url"));
    m_url->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    m_interval->setObjectName(QStringLiteral("node-group-interval"));
    m_interval->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    m_tolerance->setObjectName(QStringLiteral("node-group-tolerance"));
    m_tolerance->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    for (QLineEdit *edit : { m_url, m_interval, m_tolerance }) {
        edit->setFont(mono);
    }
    auto *advancedRow = new QHBoxLayout(m_advanced);
    advancedRow->setContentsMargins(0, 0, 0, 0);
    advancedRow->setSpacing(8);
    advancedRow->addWidget(labelled(m_urlLabel, m_url), 2);
    advancedRow->addWidget(labelled(m_intervalLabel, m_interval), 1);
    // The label and field share one box so that rebuild() can hide both together when the strategy
    // does not use a tolerance.
    m_toleranceBox = labelled(m_toleranceLabel, m_tolerance);
    advancedRow->addWidget(m_toleranceBox, 1);
    m_advanced->hide();
    column->addWidget(m_advanced);

    m_errorLabel->setObjectName(QStringLiteral("node-group-error"));
    m_errorLabel->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->hide();
    column->addWidget(m_errorLabel);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel->setObjectName(QStringLiteral("node-group-cancel"));
    m_cancel->setProperty("variant", QStringLiteral("outlined"));
    m_submit->setObjectName(QStringLiteral("node-group-submit"));
    m_submit->setProperty("variant", QStringLiteral("filled"));
    // rebuild() empties the button's text while saving; the minimum width keeps the button from
    // collapsing around the busy indicator.
    m_submit->setMinimumWidth(88);
    m_submitBusy = addButtonBusyIndicator(m_submit);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_submit);
    column->addLayout(buttons);

    connect(m_close, &QPushButton::clicked, this, &NodeGroupDialog::closeRequested);
    connect(m_cancel, &QPushButton::clicked, this, &NodeGroupDialog::closeRequested);
    connect(m_selectAll, &QPushButton::clicked, this, [this] { toggleAll(); });
    // Opening or closing the section affects visibility alone. Hidden fields keep their text, and
    // submit() reads them either way.
    connect(m_advancedToggle, &QPushButton::clicked, this, [this] {
        m_advancedOpen = !m_advancedOpen;
        rebuild();
    });
    connect(m_submit, &QPushButton::clicked, this, [self] {
        if (self) {
            // A slot cannot await, so the task is given to QCoro::connect with an empty callback;
            // submit() reports success and failure itself.
            QCoro::connect(self->submit(), self.data(), [] {});
        }
    });
    // The lists may change while the dialog is open: finished tests, refreshes, deletions.
    connect(m_container.read(nodesProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    connect(m_container.read(subscriptionsProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    // Has to stay last: it ends in rebuild(), which uses m_members, m_toleranceBox and
    // m_submitBusy, all set further up in this body.
    retranslate();
}

QSize NodeGroupDialog::sizeHint() const
{
    // The same size is passed to openDialogLayer() in showNodeGroupDialog(); change both together.
    return { 560, 620 };
}

// Tells a list that is really empty from one that is not there yet. sections() works from an empty
// node list in both cases, so toggleAll(), submit() and the button states need this check as well.
bool NodeGroupDialog::nodesReady() const
{
    return m_container.read(nodesProvider)->state().hasData();
}

// Computed anew from the providers on each call, so a result kept across a list change is out of
// date. The position of a section in this result is the index that toggleSection() receives.
std::vector<NodeGroupMemberSection> NodeGroupDialog::sections() const
{
    const auto &state = m_container.read(nodesProvider)->state();
    const std::vector<Node> nodes = state.hasData() ? state.value() : std::vector<Node> {};
    return nodeGroupMemberSections(nodes, m_container.read(subscriptionsProvider)->subscriptions(), m_memberSort, true);
}

// Flattens the sections in display order. rebuild() compares the number of these ids with the
// number selected, which relies on a node being listed in one section at most.
std::vector<qint64> NodeGroupDialog::visibleIds(const std::vector<NodeGroupMemberSection> &sections) const
{
    std::vector<qint64> ids;
    for (const NodeGroupMemberSection &section : sections) {
        for (const Node &node : section.nodes) {
            ids.push_back(node.id);
        }
    }
    return ids;
}

// The selected ids that are visible now, in the order of m_selectedIds rather than display order.
// With [9, 5, 3] selected and [3, 5, 7] visible the result is [5, 3]; 9 stays in m_selectedIds and
// counts again if its node returns. submit() saves this result, so its order becomes the group's
// member order.
std::vector<qint64> NodeGroupDialog::visibleSelection() const
{
    const std::vector<qint64> visible = visibleIds(sections());
    std::vector<qint64> selection;
    for (const qint64 id : m_selectedIds) {
        if (std::find(visible.begin(), visible.end(), id) != visible.end()) {
            selection.push_back(id);
        }
    }
    return selection;
}

// Needs no check of m_saving, because rebuild() gives the dropdown an empty callback during a
// save. The rebuild also updates the description and shows or hides the tolerance field.
void NodeGroupDialog::setStrategy(NodeGroupStrategy strategy)
{
    m_strategy = strategy;
    rebuild();
}

// Reorders the display and leaves m_selectedIds as it is, so members already chosen keep their
// saved order. Ids added later by a section or by "Select all" are appended in the order then
// shown.
void NodeGroupDialog::setMemberSort(NodeGroupMemberSort sort)
{
    m_memberSort = sort;
    rebuild();
}

void NodeGroupDialog::toggleNode(qint64 id)
{
    // submit() has already copied the members by now, so a change during the save would show a
    // selection that differs from what is being stored.
    if (m_saving) {
        return;
    }
    const auto found = std::find(m_selectedIds.begin(), m_selectedIds.end(), id);
    if (found != m_selectedIds.end()) {
        m_selectedIds.erase(found);
    } else {
        m_selectedIds.push_back(id);
    }
    rebuild();
}

// Selects the whole section unless all of it is selected already. For a section [3, 5] and the
// selection [5, 9], the first click appends 3 and gives [5, 9, 3]; the second removes both and
// leaves [9].
void NodeGroupDialog::toggleSection(int index)
{
    const auto all = sections();
    // The index comes from the sections drawn earlier, while `all` is computed now and may be
    // shorter.
    if (m_saving || index < 0 || index >= int(all.size())) {
        return;
    }
    std::vector<qint64> ids;
    for (const Node &node : all[std::size_t(index)].nodes) {
        ids.push_back(node.id);
    }
    const auto selected = [this](qint64 id) {
        return std::find(m_selectedIds.begin(), m_selectedIds.end(), id) != m_selectedIds.end();
    };
    if (!ids.empty() && std::all_of(ids.begin(), ids.end(), selected)) {
        std::erase_if(m_selectedIds, [&](qint64 id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
    } else {
        for (const qint64 id : ids) {
            // Adding just the missing ids keeps m_selectedIds free of duplicates, which
            // toggleNode() and the selection count depend on.
            if (!selected(id)) {
                m_selectedIds.push_back(id);
            }
        }
    }
    rebuild();
}

void NodeGroupDialog::toggleAll()
{
    const std::vector<qint64> visible = visibleIds(sections());
    if (m_saving || visible.empty() || !nodesReady()) {
        return;
    }
    // As the button read at the last build.
    if (m_allVisibleSelected) {
        // Removes visible ids only. With [3, 9] selected and 9 not visible, [9] remains, so a node
        // missing for the moment is not lost from the selection.
        std::erase_if(
            m_selectedIds, [&](qint64 id) { return std::find(visible.begin(), visible.end(), id) != visible.end(); });
    } else {
        for (const qint64 id : visible) {
            if (std::find(m_selectedIds.begin(), m_selectedIds.end(), id) == m_selectedIds.end()) {
                m_selectedIds.push_back(id);
            }
        }
    }
    rebuild();
}

// Leaves the dialog for the subscriptions page without saving, so edits made so far are dropped.
void NodeGroupDialog::testSubscription(qint64 subscriptionId)
{
    // Set before navigating, so the subscription id is already in place when the page opens.
    m_container.read(subscriptionTestNavigationProvider)->setValue(subscriptionId);
    // Copied to the stack because closeRequested dismisses the layer, after which the dialog and
    // its m_navigation may no longer exist.
    const auto go = m_navigation.go;
    emit closeRequested();
    if (go) {
        go(QStringLiteral("/nodes?tab=subscriptions"));
    }
}

// Checks the name, the node list and the members in that order and stops at the first that fails.
// Once these pass, the form is locked until the notifier has finished: a failure unlocks it with
// the input kept for another try, while success closes the dialog without unlocking it.
QCoro::Task<> NodeGroupDialog::submit()
{
    if (m_saving) {
        co_return;
    }
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        m_error = vesk::tr(this, QStringLiteral("Enter a name"), QStringLiteral("请输入名称"));
        rebuild();
        co_return;
    }
    // Returns without a message: rebuild() disables the submit button in this state, so there is
    // normally no click to answer.
    if (!nodesReady()) {
        co_return;
    }
    const std::vector<qint64> members = visibleSelection();
    if (members.empty()) {
        m_error = vesk::tr(this, QStringLiteral("Select at least one node"), QStringLiteral("至少选择一个节点"));
        rebuild();
        co_return;
    }
    // Set before the first co_await, so a second click during the save ends at the check at the
    // top. An earlier error is cleared only here, after the checks have passed, and stays visible
    // until then.
    m_saving = true;
    m_error.clear();
    rebuild();

    // Everything is copied before the save starts, since the text fields stay editable and later
    // typing must not reach the stored group. The group is built afresh, so the subscription
    // binding of m_edit is not carried over; updateGroup() then takes the stored binding and
    // re-derives it from nodeIds.
    NodeGroup group;
    // updateGroup() finds the group to replace by this id and fails without one; create() assigns
    // the next free id itself.
    group.id = m_edit ? m_edit->id : std::nullopt;
    group.name = name;
    group.strategy = m_strategy;
    group.nodeIds = members;
    group.healthCheckUrl = m_url->text().trimmed();
    // Stored as typed; the configuration builder decides what the core can take.
    group.interval = typedInteger(m_interval->text(), 300);
    // Read even when the strategy hides the field, so a tolerance set earlier is still saved after
    // a change of strategy.
    group.tolerance = typedInteger(m_tolerance->text(), 50);

    QPointer<NodeGroupDialog> self(this);
    const bool editing = m_edit.has_value();
    // The texts are made now because they need the dialog for translation, and `saved` is shown
    // after closeRequested, when the dialog may be gone. The copies live in the coroutine until it
    // ends.
    const QString saved = vesk::tr(this, QStringLiteral("Saved"), QStringLiteral("已保存"));
    const QString failedCaption = vesk::tr(this, QStringLiteral("Save failed"), QStringLiteral("保存失败"));
    auto notifier = m_container.read(nodeGroupsProvider);
    std::exception_ptr failure;
    try {
        if (editing) {
            auto task = notifier->updateGroup(group);
            co_await std::move(task);
        } else {
            auto task = notifier->create(group);
            co_await std::move(task);
        }
    } catch (...) {
        // Kept for later so that the check of `self` comes before either outcome touches the
        // dialog.
        failure = std::current_exception();
    }
    // The close button stays enabled during a save, so the dialog may have been destroyed by now.
    // The change itself is not undone; just its message is dropped.
    if (!self) {
        co_return;
    }
    if (failure) {
        m_error = failedCaption + QStringLiteral(": ") + vesk::fullErrorText(failure);
        m_saving = false;
        rebuild();
        co_return;
    }
    // Asked for before closeRequested, while the dialog is still there to ask; the message is then
    // shown on the window rather than on the closing dialog.
    QWidget *host = window();
    emit closeRequested();
    showSnackBar(host, saved + QStringLiteral(" 「") + name + QStringLiteral("」"));
}

// Can run at any time and as often as needed, because it derives everything from the current
// fields and providers. The text fields are left alone, so a node test finishing in the background
// does not disturb what the user is typing. Code that changes a field shown here has to call this
// afterwards.
void NodeGroupDialog::rebuild()
{
    const auto all = sections();
    const std::vector<qint64> visible = visibleIds(all);
    const std::vector<qint64> selection = visibleSelection();
    // Both sides count visible ids, so selected nodes that are not visible do not matter: [9, 3,
    // 5] selected with [3, 5] visible compares 2 with 2. Without the check for an empty list, 0
    // would equal 0 and the button would offer "Deselect all". toggleAll() acts on this stored
    // value.
    m_allVisibleSelected = !visible.empty() && selection.size() == visible.size();
    const bool ready = nodesReady();
    const auto &state = m_container.read(nodesProvider)->state();

    std::vector<DesktopDropdownOption<NodeGroupStrategy>> strategies;
    for (const NodeGroupStrategy strategy : allNodeGroupStrategies()) {
        strategies.push_back({ strategy, nodeGroupStrategyLabel(this, strategy), {}, true });
    }
    // Stays empty during a save, so a choice made then cannot reach setStrategy(). The sort
    // dropdown below works the same way.
    DesktopDropdown<NodeGroupStrategy>::OnChanged onStrategy;
    if (!m_saving) {
        onStrategy = [this](const NodeGroupStrategy &strategy) { setStrategy(strategy); };
    }
    m_strategyField->rebuild(m_strategy, std::move(strategies), std::move(onStrategy));
    m_description->setText(nodeGroupStrategyDescription(this, m_strategy));

    std::vector<DesktopDropdownOption<NodeGroupMemberSort>> sorts {
        { NodeGroupMemberSort::original, vesk::tr(this, QStringLiteral("Original order"), QStringLiteral("默认顺序")),
            {}, true },
        { NodeGroupMemberSort::ping,
            vesk::tr(this, QStringLiteral("PING: low to high"), QStringLiteral("PING 延迟从低到高")), {}, true },
        { NodeGroupMemberSort::proxy,
            vesk::tr(this, QStringLiteral("Proxy latency: low to high"), QStringLiteral("真延迟从低到高")), {}, true },
    };
    DesktopDropdown<NodeGroupMemberSort>::OnChanged onSort;
    if (!m_saving) {
        onSort = [this](const NodeGroupMemberSort &sort) { setMemberSort(sort); };
    }
    m_sortField->rebuild(m_memberSort, std::move(sorts), std::move(onSort));

    // With two of five visible nodes selected this reads "2 / 5 selected".
    m_selectionCount->setText(QStringLiteral("%1 / %2 ").arg(selection.size()).arg(visible.size())
        + vesk::tr(this, QStringLiteral("selected"), QStringLiteral("已选")));
    m_selectAll->setText(m_allVisibleSelected
            ? vesk::tr(this, QStringLiteral("Deselect all"), QStringLiteral("取消全选"))
            : vesk::tr(this, QStringLiteral("Select all"), QStringLiteral("全选")));
    m_selectAll->setEnabled(!visible.empty() && ready && !m_saving);

    // The loading page is for the case without any data, so a reload that still has data does not
    // replace the list with it. An error takes the failure page even if data is present. The
    // member list receives new content only when it is the page shown.
    if (state.isLoading() && !ready) {
        m_memberArea->setCurrentIndex(0);
    } else if (state.hasError()) {
        m_loadFailed->setText(vesk::tr(this, QStringLiteral("Failed to load"), QStringLiteral("加载失败")));
        m_memberArea->setCurrentIndex(1);
    } else {
        // Gets the same sections the counts above were made from; the section index it reports on
        // a click refers to this order.
        m_members->setContent(all, selection, !m_saving);
        m_memberArea->setCurrentIndex(2);
    }

    m_advancedToggle->setIcon(AppIcons::icon(
        m_advancedOpen ? QStringLiteral("chevron-up") : QStringLiteral("chevron-down"), QColor::fromRgba(0xFF8A94A8)));
    m_advanced->setVisible(m_advancedOpen);
    m_toleranceBox->setVisible(m_strategy == NodeGroupStrategy::leastPing);

    m_errorLabel->setVisible(!m_error.isEmpty());
    m_errorLabel->setText(m_error);
    m_cancel->setEnabled(!m_saving);
    m_submit->setEnabled(!m_saving && ready);
    // Empty while saving, to leave room for the busy indicator that is shown at the same time.
    m_submit->setText(m_saving ? QString()
            : m_edit           ? vesk::tr(this, QStringLiteral("Save"), QStringLiteral("保存"))
                               : vesk::tr(this, QStringLiteral("Create"), QStringLiteral("创建")));
    m_submitBusy->setVisible(m_saving);
}

// Sets the texts that depend on the language and on whether a group is edited; rebuild() at the
// end renews those that also depend on the current state. m_error is stored as finished text, so a
// message already shown keeps its old language.
void NodeGroupDialog::retranslate()
{
    m_title->setText(m_edit ? vesk::tr(this, QStringLiteral("Edit node group"), QStringLiteral("编辑节点组"))
                            : vesk::tr(this, QStringLiteral("New node group"), QStringLiteral("新建节点组")));
    m_nameLabel->setText(vesk::tr(this, QStringLiteral("Name"), QStringLiteral("名称")));
    m_name->setPlaceholderText(vesk::tr(this, QStringLiteral("e.g. Gaming route"), QStringLiteral("例如：游戏专线")));
    m_strategyLabel->setText(vesk::tr(this, QStringLiteral("Distribution strategy"), QStringLiteral("分发策略")));
    m_membersLabel->setText(vesk::tr(this, QStringLiteral("Member nodes"), QStringLiteral("成员节点")));
    m_advancedToggle->setText(vesk::tr(this, QStringLiteral("Advanced settings"), QStringLiteral("高级设置")));
    m_urlLabel->setText(vesk::tr(this, QStringLiteral("Health check URL"), QStringLiteral("健康检查 URL")));
    m_intervalLabel->setText(
        vesk::tr(this, QStringLiteral("Check interval (seconds)"), QStringLiteral("检查间隔（秒）")));
    m_toleranceLabel->setText(
        vesk::tr(this, QStringLiteral("Latency tolerance (ms)"), QStringLiteral("容忍延迟（ms）")));
    m_cancel->setText(vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")));
    m_close->setToolTip(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
    rebuild();
}

void NodeGroupDialog::changeEvent(QEvent *event)
{
    // showNodeGroupDialog() creates the dialog without a parent, so the constructor's texts are
    // made before it sits in its locale scope. The parent change is therefore treated like a
    // language change.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void NodeGroupDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(0x14FFFFFF), 1));
    painter.setBrush(QColor::fromRgba(0xFF0A1020));
    // A pen 1 wide is centred on its path, so the outline is moved in by half a pixel to cover
    // exactly the outermost one: at a width of 560 it runs from 0.5 to 559.5. Without this, half
    // the border would be cut off.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// Opens the dialog over `context` and completes when its layer has closed, or at once without a
// context. The caller is not told whether anything was saved; a stored change shows up through
// nodeGroupsProvider. The dialog keeps a reference to `container`, which must outlive it.
QCoro::Task<> showNodeGroupDialog(ProviderContainer &container, QWidget *context, std::optional<NodeGroup> edit,
    NodeGroupDialog::Navigation navigation)
{
    if (!context) {
        co_return;
    }
    // Takes the locale from the context widget, so the dialog uses the language of the place it
    // was opened from.
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *dialog = new NodeGroupDialog(container, std::move(edit), std::move(navigation));
    scope->setContent(dialog);
    // The app has one text scale (1), so the dialog keeps its logical size.
    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(560, 620));
    // The dialog never closes itself; it emits closeRequested and the layer does the closing.
    // Without this connection the close and cancel buttons and a successful save would leave it
    // open.
    QObject::connect(dialog, &NodeGroupDialog::closeRequested, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

} // namespace vesk
