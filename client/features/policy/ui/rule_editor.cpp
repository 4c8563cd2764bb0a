/*
 * Shows the current policy draft and turns the user's actions into calls on the shared draft
 * notifier. Data runs in a circle: a button, a drag or a row's callback changes the draft, the
 * notifier signals the change, and rebuild() brings the header and the rows in line with it. Rows
 * are matched to rules by id and reused, so a rebuild in the middle of typing leaves the field in
 * use alone. Renaming is the one step that waits: a coroutine opens a dialog and checks the editor
 * and the draft again before it writes.
 */
#include "client/features/policy/ui/rule_editor.h"

#include "client/core/state/provider_container.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/policy/ui/policy_dialogs.h"
#include "client/features/policy/ui/rule_row.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/reorder_column.h"
#include "client/ui/components/spaced_icon.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <algorithm>

namespace vesk {

namespace {

// The label has no parent yet; the layout or stack it is added to takes ownership. WindowText is
// the palette role in which a QLabel draws its text.
QLabel *mutedLabel(TextRole role)
{
    auto *label = new QLabel;
    label->setFont(AppTheme::dark().textStyle(role).font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textSecondary));
    label->setPalette(palette);
    return label;
}

} // namespace

// The notifier is read once and shared, so it lives at least as long as the editor. The child
// widgets start without a parent and are adopted as the layouts and the stack take them in.
RuleEditor::RuleEditor(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_drafts(container.read(policyDraftProvider))
    , m_stack(new QStackedWidget)
    , m_name(new QLabel)
    , m_details(mutedLabel(TextRole::bodyMedium))
    , m_edit(new QPushButton)
    , m_hint(new QLabel)
    , m_listLabel(mutedLabel(TextRole::smallLabel))
    , m_noRules(new QWidget)
    , m_noRulesText(mutedLabel(TextRole::bodyLarge))
    , m_addFirst(new QPushButton)
    , m_addRule(new QPushButton)
    , m_empty(mutedLabel(TextRole::bodyLarge))
    , m_rules(new ReorderColumn)
{
    setObjectName(QStringLiteral("rule-editor"));
    m_name->setObjectName(QStringLiteral("rule-editor-name"));
    m_name->setFont(AppTheme::dark().textStyle(TextRole::headlineMedium).font);
    m_details->setObjectName(QStringLiteral("rule-editor-details"));
    m_edit->setObjectName(QStringLiteral("policy-edit-name-button"));
    // A pill-shaped outlined button, its pencil in the colour of its label.
    m_edit->setProperty("variant", QStringLiteral("outlined"));
    setSpacedButtonIcon(m_edit,
        AppIcons::icon(
            QStringLiteral("pencil"), AppPalette::color(AppPalette::accent), AppPalette::color(AppPalette::textMuted)));
    m_edit->setCursor(Qt::PointingHandCursor);
    // Round at the ends: the corner radius is half the height its label's line, the padding and the outline give.
    const int line = std::max(m_edit->iconSize().height(),
        QFontMetrics(AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::DemiBold)).height());
    // A line of 19 pixels gives a height of 19 + 12 + 2 = 33, and the extra 1 rounds the half up
    // to 17.
    m_edit->setStyleSheet(
        QStringLiteral("QPushButton { padding: 6px 14px; border-radius: %1px; }").arg((line + 2 * 6 + 2 + 1) / 2));
    m_hint->setObjectName(QStringLiteral("rule-editor-hint"));
    m_hint->setWordWrap(true);
    m_hint->setStyleSheet(QStringLiteral("QLabel { background: rgba(59,130,246,0.12); border: 1px solid "
                                         "rgba(59,130,246,0.3); border-radius: 8px; padding: 10px; color: #8A94A8; }"));
    m_noRules->setObjectName(QStringLiteral("policy-no-rules"));
    m_addFirst->setObjectName(QStringLiteral("policy-add-first-rule"));
    m_addFirst->setProperty("variant", QStringLiteral("text"));
    m_addRule->setObjectName(QStringLiteral("policy-add-rule"));
    m_addRule->setCursor(Qt::PointingHandCursor);
    m_addRule->setMinimumHeight(36);
    m_empty->setObjectName(QStringLiteral("rule-editor-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_rules->setObjectName(QStringLiteral("policy-rule-list"));

    auto *noRules = new QVBoxLayout(m_noRules);
    noRules->setContentsMargins(0, 16, 0, 16);
    auto *noRulesIcon = new QLabel;
    noRulesIcon->setPixmap(AppIcons::pixmap(QStringLiteral("list"), AppPalette::color(AppPalette::textMuted), 28));
    noRulesIcon->setAlignment(Qt::AlignCenter);
    m_noRulesText->setAlignment(Qt::AlignCenter);
    noRules->addWidget(noRulesIcon);
    noRules->addWidget(m_noRulesText);
    noRules->addWidget(m_addFirst, 0, Qt::AlignCenter);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(m_name);
    titles->addWidget(m_details);
    auto *header = new QHBoxLayout;
    header->addLayout(titles, 1);
    header->addWidget(m_edit, 0, Qt::AlignTop);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addLayout(header);
    column->addWidget(m_hint);
    column->addWidget(m_listLabel);
    column->addWidget(m_noRules);
    column->addWidget(m_rules);
    column->addWidget(m_addRule);
    column->addStretch(1);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("rule-editor-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    // setWidget() switches background filling on for the widget it is given, so this has to come
    // after it.
    content->setAutoFillBackground(false);

    // The order of the pages matters: rebuild() picks them by index, 0 for the empty notice and 1
    // for the rules.
    m_stack->addWidget(m_empty);
    m_stack->addWidget(scroll);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_stack);

    connect(m_addFirst, &QPushButton::clicked, this, [this] { addRule(); });
    connect(m_addRule, &QPushButton::clicked, this, [this] { addRule(); });
    connect(m_edit, &QPushButton::clicked, this, [this] { editName(); });
    connect(m_rules, &ReorderColumn::moved, this, [this](int from, int to) { m_drafts->reorder(from, to); });
    // With the editor as context object the connection ends when it is destroyed, although the
    // shared notifier may live on.
    connect(m_drafts.get(), &Notifier::changed, this, [this] { rebuild(); });
    retranslate();
    rebuild();
}

// The new rule has an empty value for the user to fill in. No row is made here: rebuild() makes
// one when it meets a rule id it has no row for.
void RuleEditor::addRule()
{
    m_drafts->addRule(Rule(RuleAction::proxy, RuleType::geosite, QString()));
}

void RuleEditor::editName()
{
    if (!m_drafts->draft()) {
        return;
    }
    // A copy, because the draft can change or go away while the dialog is open.
    const Policy policy = m_drafts->draft()->draft();
    QPointer<RuleEditor> self(this);
    // The coroutine takes what it needs as parameters, which are copied into its frame. Captures
    // would live in the lambda object, which is gone once editName() returns, while the coroutine
    // may still be waiting.
    auto run = [](QPointer<RuleEditor> self, Policy policy) -> QCoro::Task<> {
        auto dialog = showEditPolicyDialog(self, policy.name, policy.description);
        const auto answer = co_await std::move(dialog);
        // The editor may have been destroyed or the draft closed during the wait. self is tested
        // first because the last test goes through it.
        if (!self || !answer.saved || !self->m_drafts->draft()) {
            co_return;
        }
        Policy::Changes changes;
        // An emptied name falls back to the one shown when the dialog opened; an emptied
        // description is accepted as it is.
        changes.name = answer.name.isEmpty() ? policy.name : answer.name;
        changes.description = answer.description;
        // The changes are laid over the draft as it is now, not over the copy, so rules edited in
        // the meantime are not put back.
        self->m_drafts->update(self->m_drafts->draft()->draft().copyWith(changes));
    };
    QCoro::connect(run(self, policy), this, [] {});
}

// Matches rows to rules by id in three steps: rows whose rule still exists move from m_rows to
// kept, rules without a row get a new one, and what remains in m_rows belongs to deleted rules.
// Without a draft it returns early and leaves the rows as they are; the next rebuild with a draft
// sorts them out.
void RuleEditor::rebuild()
{
    const auto &draft = m_drafts->draft();
    if (!draft) {
        m_stack->setCurrentIndex(0);
        return;
    }
    m_stack->setCurrentIndex(1);
    const Policy &policy = draft->draft();
    m_name->setText(policy.name);
    // In English, the description "Home" and three rules give "Home · 3 rules"; without a
    // description the count stands alone.
    const QString count = QString::number(policy.ruleCount()) + QLatin1Char(' ')
        + trCount(this, policy.ruleCount(), QStringLiteral("rule"), QStringLiteral("rules"), QStringLiteral("条规则"));
    m_details->setText(policy.description.isEmpty() ? count : policy.description + QStringLiteral(" · ") + count);
    m_noRules->setVisible(policy.rules.empty());
    m_rules->setVisible(!policy.rules.empty());

    std::map<QString, QPointer<RuleRow>> kept;
    QList<QWidget *> ordered;
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const Rule &rule = policy.rules[i];
        QPointer<RuleRow> row;
        // The second test catches a row destroyed elsewhere: its QPointer is null, and the rule
        // gets a new row.
        if (auto found = m_rows.find(rule.id); found != m_rows.end() && found->second) {
            row = found->second;
            // Taking the entry out marks the row as still in use; the last loop deletes the rows
            // left behind.
            m_rows.erase(found);
            row->setRule(rule);
        } else {
            // The id is copied for the callbacks, since rule is a reference into the draft and the
            // callbacks outlast this loop.
            const QString id = rule.id;
            row = new RuleRow(
                rule, [this, id](const Rule &edited) { m_drafts->updateRule(id, edited); },
                [this, id] { m_drafts->deleteRule(id); });
        }
        // Kept rows need this too, as a move or a deletion shifts their numbers.
        row->setPosition(int(i) + 1);
        row->handle()->attach(m_rules, row);
        ordered.append(row.data());
        kept.emplace(rule.id, row);
    }
    m_rules->setRows(ordered);
    // "Add rule" is drawn under the rules, so Tab reaches it after the last rule's controls (rows made later
    // would otherwise come after it in the focus chain).
    if (!ordered.isEmpty()) {
        // The last Tab stop inside the last row (the row itself when it has none).
        QWidget *row = ordered.back();
        QWidget *last = row;
        // The walk ends where the focus chain leaves the row, or comes back to it. The policy is
        // tested as a bit because StrongFocus and WheelFocus include TabFocus.
        for (QWidget *w = row->nextInFocusChain(); w && w != row && row->isAncestorOf(w); w = w->nextInFocusChain()) {
            if (w->focusPolicy() & Qt::TabFocus) {
                last = w;
            }
        }
        QWidget::setTabOrder(last, m_addRule);
    }
    // Rows of deleted rules go with their rules (after the current event: a row may be deleting itself).
    for (auto &[id, row] : m_rows) {
        if (row) {
            row->deleteLater();
        }
    }
    m_rows = std::move(kept);
}

// Sets the fixed texts only. The rule count is also translated, but it depends on the draft and is
// written by rebuild().
void RuleEditor::retranslate()
{
    m_edit->setText(vesk::tr(this, QStringLiteral("Edit name"), QStringLiteral("编辑名称")));
    m_hint->setText(
        vesk::tr(this, QStringLiteral("Rules match from top to bottom and stop at the first match. Drag ☰ to reorder."),
            QStringLiteral("规则从上到下匹配，命中即停止。拖动 ☰ 可以调整顺序。")));
    m_listLabel->setText(vesk::tr(this, QStringLiteral("Rule list"), QStringLiteral("规则列表")));
    m_noRulesText->setText(
        vesk::tr(this, QStringLiteral("This policy has no rules"), QStringLiteral("此策略暂无规则")));
    m_addFirst->setText(vesk::tr(this, QStringLiteral("Add the first rule"), QStringLiteral("添加第一条规则")));
    m_addRule->setText(QStringLiteral("＋ ") + vesk::tr(this, QStringLiteral("Add rule"), QStringLiteral("添加规则")));
    m_empty->setText(
        vesk::tr(this, QStringLiteral("Select a policy from the left"), QStringLiteral("请从左侧选择一个策略")));
}

void RuleEditor::changeEvent(QEvent *event)
{
    // Texts are looked up for this widget, so they are fetched again after a move to another
    // parent as well as after a language change.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
        rebuild();
    }
    QWidget::changeEvent(event);
}

} // namespace vesk
