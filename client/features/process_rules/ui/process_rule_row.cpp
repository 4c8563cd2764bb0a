/*
 * Shows one process rule as a row of controls and turns each edit into a callback. The row never
 * alters its own rule: an edit builds a changed copy and passes it to onChanged, while delete and
 * the switch call their own callbacks. New values come in through update, which stores them and
 * calls refresh, the one place where the controls are filled from the stored rule. The callbacks
 * are given once, at construction, and stay the same for the row's life.
 */
#include "client/features/process_rules/ui/process_rule_row.h"

#include "client/core/errors/app_exception.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/features/process_rules/ui/executable_icon.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/reorder_column.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace vesk {

namespace {

QColor actionColor(ProcessRuleAction action)
{
    switch (action) {
    case ProcessRuleAction::proxy:
        return AppPalette::color(0xFF22C55E);
    case ProcessRuleAction::direct:
        return AppPalette::color(0xFF8A94A8);
    case ProcessRuleAction::reject:
        return AppPalette::color(0xFFEF4444);
    }
    // Reached only by a value outside the three enumerators; the result is then an invalid colour.
    return {};
}

// Replaces the whole decoration, so a later call must repeat everything: refresh calls it again
// for the target field to change the hint and passes the same width, 150, as the constructor.
template<typename T> void denseField(DesktopDropdown<T> *field, int width, const QString &hint = {})
{
    DropdownDecoration decoration;
    decoration.hintText = hint;
    decoration.contentPadding = QMargins(8, 6, 8, 6);
    field->setDecoration(decoration);
    field->setTextFont(AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Normal));
    field->setFixedWidth(width);
}

} // namespace

// The two fixed targets come first, then the nodes in the order given: {"A", "B"} gives Auto,
// Fallback, A, B. refresh also uses this list to decide whether a stored target can be shown.
QStringList ProcessRuleRow::targetOptions(const QStringList &nodeNames)
{
    QStringList options { QStringLiteral("Auto"), QStringLiteral("Fallback") };
    options += nodeNames;
    return options;
}

ProcessRuleRow::ProcessRuleRow(int position, const ProcessRule &rule, std::optional<QString> iconPath,
    QStringList nodeNames, Callbacks callbacks, QWidget *parent)
    : QWidget(parent)
    , m_position(position)
    , m_rule(rule)
    , m_iconPath(std::move(iconPath))
    , m_nodeNames(std::move(nodeNames))
    , m_callbacks(std::move(callbacks))
    , m_handle(new DragHandle)
    , m_number(new QLabel)
    , m_icon(new ExecutableIcon(std::nullopt, 24))
    , m_title(new OverflowTooltipText)
    , m_value(new OverflowTooltipText)
    , m_matchType(new DesktopDropdown<RuleMatchType>)
    , m_action(new DesktopDropdown<ProcessRuleAction>)
    , m_target(new DesktopDropdown<QString>)
    , m_enabled(new CompactSwitch)
    , m_delete(new QToolButton)
    , m_opacity(new QGraphicsOpacityEffect(this))
{
    setObjectName(QStringLiteral("process-rule-row-") + rule.id);
    m_handle->setObjectName(QStringLiteral("process-rule-drag-handle"));
    m_number->setObjectName(QStringLiteral("process-rule-position"));
    m_number->setFixedWidth(24);
    m_number->setAlignment(Qt::AlignCenter);
    const QFont mono = AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal);
    m_number->setFont(mono);
    m_title->setObjectName(QStringLiteral("process-rule-title"));
    m_title->setFont(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::DemiBold));
    m_title->setMinimumWidth(40);
    m_value->setObjectName(QStringLiteral("process-rule-value"));
    m_value->setFont(mono);
    m_value->setColor(AppPalette::color(AppPalette::textMuted));
    m_value->setMinimumWidth(40);
    m_matchType->setObjectName(QStringLiteral("process-rule-match-type"));
    m_action->setObjectName(QStringLiteral("process-rule-action"));
    m_target->setObjectName(QStringLiteral("process-rule-target"));
    m_enabled->setObjectName(QStringLiteral("process-rule-enabled"));
    m_delete->setObjectName(QStringLiteral("process-rule-delete"));
    m_delete->setAutoRaise(true);
    m_delete->setIcon(AppIcons::icon(QStringLiteral("trash-2"), AppPalette::color(AppPalette::error)));
    m_delete->setCursor(Qt::PointingHandCursor);
    denseField(m_matchType, 130);
    denseField(m_action, 100);
    denseField(m_target, 150);

    auto *iconBox = new QWidget;
    iconBox->setFixedSize(32, 32);
    iconBox->setStyleSheet(QStringLiteral("background: #05070D; border-radius: 6px;"));
    auto *iconLayout = new QHBoxLayout(iconBox);
    iconLayout->setContentsMargins(4, 4, 4, 4);
    iconLayout->addWidget(m_icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_value);

    auto *row = new QHBoxLayout(this);
    setSideMargins(row, this, 4 + 10, 8, 10, 8); // clear of the action stripe on the leading edge
    row->setSpacing(8);
    row->addWidget(m_handle);
    row->addWidget(m_number);
    row->addWidget(iconBox);
    row->addLayout(texts, 1);
    row->addWidget(m_matchType);
    row->addWidget(m_action);
    row->addWidget(m_target);
    row->addWidget(m_enabled);
    row->addWidget(m_delete);
    // The widget takes ownership of the effect, which covers the row with all its children;
    // refresh only changes its opacity.
    setGraphicsEffect(m_opacity);

    connect(m_delete, &QToolButton::clicked, this, [this] {
        // A copy is called, not the member: deleting the rule may destroy this row, and the
        // function would otherwise be destroyed while it runs.
        const auto onDelete = m_callbacks.onDelete;
        if (onDelete) {
            onDelete();
        }
    });
    refresh();
}

// This overload hides QWidget::update, so inside the class a plain repaint has to be asked for
// with the qualified name, as refresh does.
void ProcessRuleRow::update(
    int position, const ProcessRule &rule, std::optional<QString> iconPath, QStringList nodeNames)
{
    m_position = position;
    m_rule = rule;
    m_iconPath = std::move(iconPath);
    m_nodeNames = std::move(nodeNames);
    refresh();
}

// The common way out for the three dropdowns. Each sets only the field it edits, and copyWith
// builds a new rule from the stored one. m_rule itself stays as it is until update brings a new
// rule, so edits that follow each other without an update all start from the same rule.
void ProcessRuleRow::change(const ProcessRule::Changes &changes)
{
    const auto onChanged = m_callbacks.onChanged;
    if (!onChanged) {
        return;
    }
    try {
        onChanged(m_rule.copyWith(changes));
    } catch (const AppException &) {
        // Only a target that cannot stand in a rule line is refused here; the choices offered never are.
    }
}

void ProcessRuleRow::refresh()
{
    m_number->setText(QString::number(m_position));
    m_icon->setIconPath(m_iconPath);
    // A rule without an application name uses its match value as the title, so the same text then
    // stands on both lines.
    const QString title = m_rule.appName.isEmpty() ? m_rule.matchValue : m_rule.appName;
    m_title->setText(title);
    m_value->setText(m_rule.matchValue);

    // The handlers capture this and read m_rule when they run, so they work on the rule stored at
    // that moment and not on the one shown when the list was built.
    m_matchType->rebuild(m_rule.matchType,
        { { RuleMatchType::processName, processRuleMatchTypeLabel(RuleMatchType::processName), std::nullopt, true },
            { RuleMatchType::processPath, processRuleMatchTypeLabel(RuleMatchType::processPath), std::nullopt, true } },
        [this](const RuleMatchType &type) {
            ProcessRule::Changes changes;
            changes.matchType = type;
            change(changes);
        });
    std::vector<DesktopDropdownOption<ProcessRuleAction>> actions;
    for (ProcessRuleAction action :
        { ProcessRuleAction::proxy, ProcessRuleAction::direct, ProcessRuleAction::reject }) {
        actions.push_back({ action, processRuleActionLabel(action), std::nullopt, true });
    }
    m_action->rebuild(m_rule.action, std::move(actions), [this](const ProcessRuleAction &action) {
        ProcessRule::Changes changes;
        changes.action = action;
        // Only the proxy action goes with a target: choosing direct or reject drops the stored
        // one, and choosing proxy leaves the field as it is.
        changes.clearTargetProxy = action != ProcessRuleAction::proxy;
        change(changes);
    });
    const bool proxy = m_rule.action == ProcessRuleAction::proxy;
    const QStringList options = targetOptions(m_nodeNames);
    std::vector<DesktopDropdownOption<QString>> targets;
    for (const QString &option : options) {
        targets.push_back({ option, option, std::nullopt, true });
    }
    std::optional<QString> target;
    // A stored target that is not on offer is shown as no choice. With the target "A" and only
    // node "B" known, the options are Auto, Fallback and B, so the hint appears instead; the rule
    // keeps "A" until another target is chosen.
    if (m_rule.targetProxy && options.contains(*m_rule.targetProxy)) {
        target = m_rule.targetProxy;
    }
    denseField(m_target, 150,
        proxy ? vesk::tr(this, QStringLiteral("Select a proxy target"), QStringLiteral("选择代理目标"))
              : QStringLiteral("—"));
    // Stays empty for direct and reject, so the target field has no way to change a rule whose
    // action uses no target.
    DesktopDropdown<QString>::OnChanged onTarget;
    if (proxy) {
        onTarget = [this](const QString &value) {
            ProcessRule::Changes changes;
            changes.targetProxy = value;
            change(changes);
        };
    }
    m_target->rebuild(proxy ? target : std::nullopt, std::move(targets), std::move(onTarget));
    m_enabled->setValue(m_rule.enabled);
    // The switch's new value is not passed on: onToggle takes no argument, and m_rule.enabled
    // changes only with the next update.
    m_enabled->setOnChanged([this](bool) {
        const auto onToggle = m_callbacks.onToggle;
        if (onToggle) {
            onToggle();
        }
    });
    m_delete->setToolTip(vesk::tr(this, QStringLiteral("Delete"), QStringLiteral("删除")));
    // A disabled rule is only dimmed. Its controls stay enabled, so the switch can turn it on
    // again.
    m_opacity->setOpacity(m_rule.enabled ? 1.0 : 0.45);
    QWidget::update();
}

void ProcessRuleRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The action and match labels, the target hint and the tooltip are all fetched in refresh,
        // so running it again is enough to translate the row.
        refresh();
    }
    QWidget::changeEvent(event);
}

void ProcessRuleRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), 8, 8);
    // The two fills below are plain rectangles; the clip gives both the panel and the stripe their
    // rounded corners.
    painter.setClipPath(outline);
    painter.fillRect(rect(), AppPalette::color(AppPalette::surface));
    // The stripe follows the leading edge: in a row 600 wide it starts at 0, or at 596 when the
    // layout runs right to left. Its width of 4 is the one the layout's leading margin makes room
    // for.
    const int stripe = layoutDirection() == Qt::RightToLeft ? width() - 4 : 0;
    painter.fillRect(QRect(stripe, 0, 4, height()), actionColor(m_rule.action));
}

} // namespace vesk
