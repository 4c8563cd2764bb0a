/*
 * Draws the process routing page and turns its clicks into calls on the process rules providers.
 * Data flows one way: a provider signals a change, rebuild() or refreshSwitch() reads the state
 * again and brings the widgets in line, and a user's action goes to a provider instead of changing
 * a rule here. Rows are kept by rule id from one rebuild to the next, while m_busy keeps a second
 * flip of the master switch from starting before the first has ended. Work that waits runs in
 * coroutines, which check through a QPointer that the page still lives before they touch it.
 */
#include "client/features/process_rules/ui/process_rules_screen.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/features/process_rules/ui/app_picker_dialog.h"
#include "client/features/process_rules/ui/process_rule_row.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/reorder_column.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

namespace vesk {

namespace {

// A rounded box: tinted (highlighted) or faint.
class RoundedBox : public QWidget {
public:
    explicit RoundedBox(bool highlighted = false)
        : m_highlighted(highlighted)
    {
    }
    void setHighlighted(bool on)
    {
        m_highlighted = on;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppPalette::color(m_highlighted ? AppPalette::accentBorder : AppPalette::hairline), 1));
        painter.setBrush(AppPalette::color(m_highlighted ? AppPalette::accentTint : AppPalette::fillSubtle));
        // A 1 px pen is drawn centred on the path, so the box is pulled in by half a pixel on each
        // side: a 100 x 40 widget gets a path from 0.5 to 99.5 and 0.5 to 39.5, and the border
        // stays sharp and inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }

private:
    bool m_highlighted;
};

// Runs a rule change; a failed store write leaves the list as it was and is said in a snack bar.
void runChange(QWidget *page, QCoro::Task<> task)
{
    // Captures nothing and takes its values as parameters: a coroutine keeps copies of its
    // parameters but not of the lambda object, which is gone once runChange() returns.
    auto run = [](QPointer<QWidget> page, QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception &error) {
            // The write may end after the page was destroyed; its error is then dropped, as there
            // is no page left to show it on.
            if (page) {
                showSnackBar(page, errorText(error));
            }
        }
    };
    QCoro::connect(run(page, std::move(task)), page, [] {});
}

// The node names each row is given, in the provider's order. Read afresh on every rebuild, which a
// change of the node provider also triggers.
QStringList nodeNames(ProviderContainer &container)
{
    QStringList names;
    for (const auto &node : container.read(availableSwitchNodesProvider)->value()) {
        names.append(node.name);
    }
    return names;
}

} // namespace

// Builds the widgets mostly without texts, subscribes to the providers and ends with rebuild(),
// which fills in texts, rows and switch state. The subscriptions use the page as their context, so
// they end with it.
ProcessRulesScreen::ProcessRulesScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_toolbar(nullptr)
    , m_switchBox(new RoundedBox)
    , m_switchText(new QLabel)
    , m_switch(new CompactSwitch)
    , m_introTitle(new QLabel)
    , m_introText(new QLabel)
    , m_empty(new QWidget)
    , m_emptyTitle(new QLabel)
    , m_emptyHint(new QLabel)
    , m_emptyButton(nullptr)
    , m_listBox(new RoundedBox)
    , m_list(new ReorderColumn)
{
    setObjectName(QStringLiteral("page-process-rules"));
    m_switchBox->setObjectName(QStringLiteral("process-routing-switch-box"));
    m_switchText->setObjectName(QStringLiteral("process-routing-state"));
    m_switch->setObjectName(QStringLiteral("process-routing-switch"));
    auto *switchRow = new QHBoxLayout(m_switchBox);
    switchRow->setContentsMargins(10, 4, 8, 4);
    switchRow->setSpacing(8);
    switchRow->addWidget(m_switchText);
    switchRow->addWidget(m_switch);

    auto *add = new ToolbarButton(QString(), [this] { openPicker(); }, AppGlyph::add);
    add->setObjectName(QStringLiteral("process-rules-add"));
    auto *gap = new QWidget;
    gap->setFixedWidth(0);
    // Made here and not in the initializer list, since it takes the switch box with its row and
    // the add button, which must exist first.
    m_toolbar = new DesktopToolbar(QString(), new FeatureHelpButton(FeatureHelpTopic::processRules),
        { m_switchBox, add });
    m_toolbar->setObjectName(QStringLiteral("process-rules-toolbar"));

    // Introduction card.
    auto *intro = new RoundedBox(true);
    intro->setObjectName(QStringLiteral("process-rules-intro"));
    auto *introIcon = new QLabel;
    introIcon->setPixmap(AppIcons::pixmap(QStringLiteral("cpu"), AppPalette::color(AppPalette::accentLight), 22));
    introIcon->setFixedSize(36, 36);
    introIcon->setAlignment(Qt::AlignCenter);
    m_introTitle->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    m_introText->setObjectName(QStringLiteral("process-rules-intro-text"));
    m_introText->setWordWrap(true);
    m_introText->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    auto *introTexts = new QVBoxLayout;
    introTexts->setSpacing(4);
    introTexts->addWidget(m_introTitle);
    introTexts->addWidget(m_introText);
    auto *introRow = new QHBoxLayout(intro);
    introRow->setContentsMargins(14, 12, 14, 12);
    introRow->setSpacing(12);
    introRow->addWidget(introIcon, 0, Qt::AlignTop);
    introRow->addLayout(introTexts, 1);

    // Empty state.
    m_empty->setObjectName(QStringLiteral("process-rules-empty"));
    auto *emptyIcon = new QLabel;
    emptyIcon->setPixmap(AppIcons::pixmap(QStringLiteral("app-window"), AppPalette::color(AppPalette::textMuted), 48));
    emptyIcon->setAlignment(Qt::AlignCenter);
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptyTitle->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setStyleSheet(QStringLiteral("color: #78839A;"));
    auto *emptyButton = new QPushButton;
    emptyButton->setObjectName(QStringLiteral("process-rules-add-first"));
    emptyButton->setCursor(Qt::PointingHandCursor);
    connect(emptyButton, &QPushButton::clicked, this, [this] { openPicker(); });
    m_emptyButton = emptyButton;
    auto *emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setContentsMargins(0, 40, 0, 40);
    emptyColumn->setSpacing(10);
    emptyColumn->addWidget(emptyIcon);
    emptyColumn->addWidget(m_emptyTitle);
    emptyColumn->addWidget(m_emptyHint);
    emptyColumn->addWidget(emptyButton, 0, Qt::AlignCenter);

    m_listBox->setObjectName(QStringLiteral("process-rules-list"));
    auto *listColumn = new QVBoxLayout(m_listBox);
    listColumn->setContentsMargins(8, 8, 8, 8);
    listColumn->addWidget(m_list);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(intro);
    column->addWidget(m_empty);
    column->addWidget(m_listBox);
    column->addStretch(1);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("process-rules-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    // Neither the viewport nor the content fills its background, so the canvas colour from
    // paintEvent() shows through behind the cards.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);

    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(m_toolbar);
    page->addWidget(scroll, 1);

    const auto rules = container.read(processRulesProvider);
    const auto enabled = container.read(processRoutingEnabledProvider);
    const auto icons = container.read(processRuleIconsProvider);
    // A rule change needs the full rebuild(), which ends in refreshSwitch(), because the switch
    // depends on whether there are rules. A change of the routing flag touches no row and
    // refreshes the switch alone.
    connect(rules.get(), &Notifier::changed, this, [this] { rebuild(); });
    connect(enabled.get(), &Notifier::changed, this, [this] { refreshSwitch(); });
    connect(icons.get(), &Notifier::changed, this, [this] { rebuild(); });
    connect(container.read(availableSwitchNodesProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    // The move is handed to the provider that owns the order; the row numbers follow when its
    // change signal leads to rebuild().
    connect(m_list, &ReorderColumn::moved, this, [this](int from, int to) {
        if (m_container) {
            runChange(this, m_container->read(processRulesProvider)->reorder(from, to));
        }
    });
    // The icon lookup of the rules; a failed lookup leaves the rules' own icons.
    auto firstIcons = [](std::shared_ptr<ProcessRuleIconsState> icons) -> QCoro::Task<> {
        try {
            auto task = icons->refresh();
            co_await std::move(task);
        } catch (const std::exception &) {
        }
    };
    // Not waited for: the rebuild below shows the rules at once, and icons found later come in
    // through the change signal connected above.
    QCoro::connect(firstIcons(icons), this, [] {});
    rebuild();
}

void ProcessRulesScreen::openPicker()
{
    if (!m_container) {
        return;
    }
    QCoro::connect(showAppPickerDialog(this, *m_container), this, [] {});
}

// Brings the whole page in line with the providers: texts, then empty state or list, then rows,
// then the switch. It can run any number of times, since it reads everything anew and reuses the
// rows it already has. With the container gone or disposed it leaves the page as it is.
void ProcessRulesScreen::rebuild()
{
    if (!m_container || m_container->isDisposed()) {
        return;
    }
    // Copies, so the rule references and icon iterators used in the loop stay valid even if a call
    // made there changes what the providers hold.
    const std::vector<ProcessRule> rules = m_container->read(processRulesProvider)->rules();
    const std::map<QString, QString> icons = m_container->read(processRuleIconsProvider)->icons();
    const QStringList nodes = nodeNames(*m_container);
    m_toolbar->setTitle(trKey(this, QStringLiteral("nav.processRules")));
    m_introTitle->setText(vesk::tr(
        this, QStringLiteral("Process rules override the current policy"), QStringLiteral("进程规则作为当前策略的优先覆盖")));
    // The count is part of the sentence, so the text is set again on every rebuild: three rules
    // read "Total: 3 rules." in English.
    m_introText->setText(vesk::tr(this,
                             QStringLiteral("Proxy, Direct, or Block only overrides matched apps; unmatched apps "
                                            "continue with the current policy. Total:"),
                             QStringLiteral("代理 / 直连 / 屏蔽只覆盖命中的应用；未匹配应用继续使用当前策略。当前共"))
        + QLatin1Char(' ') + QString::number(rules.size()) + QLatin1Char(' ')
        + vesk::tr(this, QStringLiteral("rules."), QStringLiteral("条规则。")) + QLatin1Char('\n')
        + vesk::tr(this, QStringLiteral("Example: Chrome → Proxy (HK); WeChat → Direct; ad monitor → Block."),
            QStringLiteral("例：Chrome → 代理（HK 节点）；微信 → 直连；广告监控 → 屏蔽。")));
    m_emptyTitle->setText(vesk::tr(this, QStringLiteral("No process rules"), QStringLiteral("暂无进程规则")));
    m_emptyHint->setText(vesk::tr(this, QStringLiteral("Select an app and configure Proxy, Direct, or Block"),
        QStringLiteral("点击「添加规则」选择应用并配置代理 / 直连 / 屏蔽")));
    // The header holds this button as a plain QWidget; the cast is valid because the constructor
    // stores nothing but a QPushButton here.
    static_cast<QPushButton *>(m_emptyButton)
        ->setText(vesk::tr(this, QStringLiteral("Add the first rule"), QStringLiteral("添加第一条规则")));
    // No member holds this button, so it is found by the object name given in the constructor. The
    // two names must stay equal, or the button keeps its empty label.
    if (auto *add = m_toolbar->findChild<ToolbarButton *>(QStringLiteral("process-rules-add"))) {
        add->setLabel(vesk::tr(this, QStringLiteral("Add rule"), QStringLiteral("添加规则")));
    }
    m_empty->setVisible(rules.empty());
    m_listBox->setVisible(!rules.empty());

    // Rows move from m_rows to kept as their rules are met, so what remains in m_rows after the
    // loop belongs to rules that are gone. Example: with rows A, B, C and rules C, A, the column
    // is given C, A, kept holds both, and B is left to delete.
    std::map<QString, QPointer<ProcessRuleRow>> kept;
    QList<QWidget *> ordered;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const ProcessRule &rule = rules[i];
        std::optional<QString> icon = rule.iconPath;
        // A looked-up icon wins over the path stored with the rule; without an entry for this id
        // the rule's own icon stays.
        if (auto found = icons.find(rule.id); found != icons.end()) {
            icon = found->second;
        }
        QPointer<ProcessRuleRow> row;
        // A row that was destroyed elsewhere reads as null through its QPointer and is built anew
        // instead of being reused.
        if (auto found = m_rows.find(rule.id); found != m_rows.end() && found->second) {
            row = found->second;
            m_rows.erase(found);
            // Numbers shown count from 1, so rules[0] is number 1. A kept row gets its number
            // again too, as a reorder or a deletion above it shifts it.
            row->update(int(i) + 1, rule, icon, nodes);
        } else {
            // The callbacks outlive this call, so they capture a copy of the id; a reference into
            // the local rules vector would dangle.
            const QString id = rule.id;
            ProcessRuleRow::Callbacks callbacks {
                [this](const ProcessRule &edited) {
                    if (m_container) {
                        runChange(this, m_container->read(processRulesProvider)->update(edited));
                    }
                },
                [this, id] { confirmDelete(id); },
                [this, id] {
                    if (m_container) {
                        runChange(this, m_container->read(processRulesProvider)->toggleEnabled(id));
                    }
                },
            };
            row = new ProcessRuleRow(int(i) + 1, rule, icon, nodes, std::move(callbacks));
        }
        row->handle()->attach(m_list, row);
        ordered.append(row.data());
        kept.emplace(rule.id, row);
    }
    m_list->setRows(ordered);
    // Only after the column has its new rows. deleteLater() waits for the event loop, so a row
    // whose own callback led to this rebuild is not destroyed while its code still runs.
    for (auto &[id, row] : m_rows) {
        if (row) {
            row->deleteLater();
        }
    }
    m_rows = std::move(kept);
    // Last, as the rule count may have gone to or from zero, which changes the switch's handler
    // and tooltip.
    refreshSwitch();
}

// Shows the stored routing flag and picks what a click on the switch does: nothing while a change
// runs, nothing without rules, else setRoutingEnabled(). Provider signals may call it in the
// middle of a change; the m_busy test then keeps the switch deaf.
void ProcessRulesScreen::refreshSwitch()
{
    if (!m_container || m_container->isDisposed()) {
        return;
    }
    const bool on = m_container->read(processRoutingEnabledProvider)->value();
    const bool hasRules = !m_container->read(processRulesProvider)->rules().empty();
    m_switchText->setText(on ? vesk::tr(this, QStringLiteral("Enabled"), QStringLiteral("已启用"))
                             : vesk::tr(this, QStringLiteral("Disabled"), QStringLiteral("未启用")));
    m_switchText->setStyleSheet(on ? QStringLiteral("color: #60A5FA;") : QStringLiteral("color: #78839A;"));
    // RoundedBox is local to this source file, so the header can only name it as a QWidget; the
    // constructor makes it a RoundedBox.
    static_cast<RoundedBox *>(m_switchBox)->setHighlighted(on);
    m_switch->setValue(on);
    if (m_busy) {
        // Enabled while the change runs, only deaf to clicks and keys: a disabled switch would hand the keyboard
        // focus to the next control, which the next Space would then press.
        m_switch->setOnChanged([](bool) { });
    } else if (!hasRules) {
        // Without rules the switch gets an empty handler, and the tooltip set below gives the
        // reason.
        m_switch->setOnChanged({});
    } else {
        m_switch->setOnChanged([this](bool value) { setRoutingEnabled(value); });
    }
    m_switch->setToolTip(hasRules ? QString() : trKey(this, QStringLiteral("processRules.requireRule")));
}

// Runs in two stages: the busy flag and the deaf switch are set at once, and a coroutine then does
// the store write, the reconfiguration and, after a failure, the restore. The flag is cleared at
// the coroutine's end.
void ProcessRulesScreen::setRoutingEnabled(bool enabled)
{
    if (m_busy || !m_container) {
        return;
    }
    // Must come before refreshSwitch(), which chooses the deaf handler by this flag.
    m_busy = true;
    refreshSwitch();
    auto run = [](QPointer<ProcessRulesScreen> self, QPointer<ProviderContainer> container, bool enabled) -> QCoro::Task<> {
        // All three are fetched before the first co_await and held to the end; the container is
        // not used after that, so it may go while the change runs.
        const auto routing = container->read(processRoutingEnabledProvider);
        const auto rules = container->read(processRulesProvider);
        const auto controller = container->read(desktopConnectionControllerProvider);
        // Read before setEnabled(), since the restore needs the value from before the flip.
        const bool previous = routing->value();
        std::optional<QString> failure;
        try {
            // A failed store write throws past the reconfiguration, so the connection is left
            // alone when the flag could not be saved.
            auto store = routing->setEnabled(enabled);
            co_await std::move(store);
            auto rebuild = controller->reconfigureIfConnected();
            co_await std::move(rebuild);
        } catch (const std::exception &error) {
            // Only noted here: C++ allows no co_await inside a catch block, so the restore has to
            // follow after it.
            failure = errorText(error);
        }
        if (failure) {
            // Put the switch back as it was (off when the rules are gone meanwhile).
            std::optional<QString> restoreFailure;
            try {
                // Example: routing was on, switching it off fails, and the last rule was deleted
                // meanwhile. Then previous is true but the rule list is empty, and false is
                // stored.
                auto restore = routing->setEnabled(previous && !rules->rules().empty());
                co_await std::move(restore);
            } catch (const std::exception &error) {
                restoreFailure = errorText(error);
            }
            if (self) {
                // One message at most: the restore's error if that failed as well, else the error
                // that started it.
                showSnackBar(self, restoreFailure.value_or(*failure));
            }
        }
        // Reached after success and after a caught failure alike; without it the switch would stay
        // deaf for as long as the page lives.
        if (self) {
            self->m_busy = false;
            self->refreshSwitch();
        }
    };
    QCoro::connect(run(this, m_container, enabled), this, [] {});
}

// Asks first and deletes only on yes. An id that is no longer in the list, such as one from a row
// about to be removed, ends here without a question.
void ProcessRulesScreen::confirmDelete(const QString &id)
{
    if (!m_container) {
        return;
    }
    // The reference and the iterator serve only until the name is copied. The list may change
    // while the question is open, so the coroutine takes id and name by value and deletes by id,
    // not by position.
    const auto &rules = m_container->read(processRulesProvider)->rules();
    const auto found = std::find_if(rules.begin(), rules.end(), [&](const ProcessRule &rule) { return rule.id == id; });
    if (found == rules.end()) {
        return;
    }
    // A rule without an app name is called by what it matches: an empty appName with the
    // matchValue "chrome.exe" asks about "chrome.exe".
    const QString name = found->appName.isEmpty() ? found->matchValue : found->appName;
    auto run = [](QPointer<ProcessRulesScreen> self, QPointer<ProviderContainer> container, QString id,
                   QString name) -> QCoro::Task<> {
        ConfirmDialogTexts texts {
            vesk::tr(self.data(), QStringLiteral("Delete rule"), QStringLiteral("删除规则")),
            vesk::tr(self.data(), QStringLiteral("Delete"), QStringLiteral("确定要删除")) + QStringLiteral(" 「") + name
                + QStringLiteral("」?"),
            vesk::tr(self.data(), QStringLiteral("Cancel"), QStringLiteral("取消")),
            vesk::tr(self.data(), QStringLiteral("Delete"), QStringLiteral("删除")),
            true,
        };
        auto question = showConfirmDialog(self, texts);
        const bool yes = co_await std::move(question);
        // The dialog may be open for long, so page and container are checked again; if either is
        // gone, even a yes deletes nothing.
        if (!yes || !self || !container) {
            co_return;
        }
        runChange(self, container->read(processRulesProvider)->remove(id));
    };
    QCoro::connect(run(this, m_container, id, name), this, [] {});
}

void ProcessRulesScreen::changeEvent(QEvent *event)
{
    // The texts are looked up through this widget, so a new parent can bring another language just
    // as a language change does. rebuild() sets them all, and no separate translation step is
    // needed.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

void ProcessRulesScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

} // namespace vesk
