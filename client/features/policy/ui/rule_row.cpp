/*
 * Shows one rule as a line of selectors and port fields above a value field, and reports edits
 * without storing them. An edit becomes a changed copy of m_rule that goes to the owner's
 * callback; m_rule itself moves on only when the owner hands the accepted rule back through
 * setRule(). From there refreshControls() derives options, enabled states, hints and widths from
 * the rule and the language. The text fields are treated apart: they are rewritten only where they
 * differ from the rule, so the cursor and half-typed ports survive the round trip.
 */
#include "client/features/policy/ui/rule_row.h"

#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/reorder_column.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>
#include <QVBoxLayout>

namespace vesk {

namespace {

// The selectors' column widths.
constexpr int kTypeWidth = 96;
constexpr int kActionWidth = 84;
constexpr int kDnsWidth = 96;
constexpr int kNetworkWidth = 74;

QFont monoFont(int pixelSize)
{
    return AppTheme::makeFont(AppTheme::monoFamilies(), pixelSize, QFont::Normal);
}

// The widget is passed along for the language lookup. GeoSite, GeoIP and IP read the same in both
// languages and skip it.
QString typeLabel(RuleType type, const QWidget *c)
{
    switch (type) {
    case RuleType::geosite:
        return QStringLiteral("GeoSite");
    case RuleType::geoip:
        return QStringLiteral("GeoIP");
    case RuleType::domain:
        return vesk::tr(c, QStringLiteral("Domain"), QStringLiteral("域名"));
    case RuleType::ip:
        return QStringLiteral("IP");
    case RuleType::process:
        return vesk::tr(c, QStringLiteral("Process"), QStringLiteral("进程"));
    case RuleType::match:
        return vesk::tr(c, QStringLiteral("Default"), QStringLiteral("默认"));
    }
    // Reached only by a value that none of the cases names; the label is then empty.
    return {};
}

QString actionLabel(RuleAction action, const QWidget *c)
{
    switch (action) {
    case RuleAction::proxy:
        return vesk::tr(c, QStringLiteral("Proxy"), QStringLiteral("代理"));
    case RuleAction::direct:
        return vesk::tr(c, QStringLiteral("Direct"), QStringLiteral("直连"));
    case RuleAction::block:
        return vesk::tr(c, QStringLiteral("Block"), QStringLiteral("屏蔽"));
    }
    return {};
}

// The automatic mode is labelled with the selector's own subject, so a rule without a special
// choice shows a caption here. networkLabel() does the same for any.
QString dnsLabel(RuleDnsMode mode, const QWidget *c)
{
    switch (mode) {
    case RuleDnsMode::automatic:
        return vesk::tr(c, QStringLiteral("DNS"), QStringLiteral("解析设置"));
    case RuleDnsMode::china:
        return vesk::tr(c, QStringLiteral("China DNS"), QStringLiteral("国内 DNS"));
    case RuleDnsMode::foreign:
        return vesk::tr(c, QStringLiteral("Foreign DNS"), QStringLiteral("国外 DNS"));
    }
    return {};
}

QString networkLabel(RuleNetwork network, const QWidget *c)
{
    switch (network) {
    case RuleNetwork::any:
        return vesk::tr(c, QStringLiteral("Protocol"), QStringLiteral("协议"));
    case RuleNetwork::tcp:
        return QStringLiteral("TCP");
    case RuleNetwork::udp:
        return QStringLiteral("UDP");
    }
    return {};
}

// denseField() draws with this font and fitLabels() measures with it. The two must agree, or the
// measured widths would not match the labels on screen.
QFont selectorFont()
{
    QFont font = AppTheme::dark().textStyle(TextRole::bodyMedium).font;
    font.setPixelSize(11);
    return font;
}

// The width set here is a starting value; refreshControls() replaces it through fitLabels() once
// the labels are known.
template<typename T> void denseField(DesktopDropdown<T> *field, int width)
{
    DropdownDecoration decoration;
    decoration.contentPadding = QMargins(8, 6, 8, 6);
    field->setDecoration(decoration);
    field->setTextFont(selectorFont());
    field->setFixedWidth(width);
}

// A selector keeps its column width while every label of the language fits; when the longest one needs more,
// the selector widens to it. All rows offer the same labels, so they widen alike and the columns still line up.
void fitLabels(DesktopDropdownCore *field, int width, const QStringList &labels)
{
    const QFontMetrics metrics(selectorFont());
    int widest = 0;
    for (const QString &label : labels) {
        widest = qMax(widest, metrics.horizontalAdvance(label));
    }
    // The field's own chrome (padding, the arrow and its gap) is its minimum width; 2 pixels of slack keep
    // a label that fits exactly from being cut by rounding.
    field->setFixedWidth(qMax(width, field->minimumSizeHint().width() + widest + 2));
}

constexpr int kPortWidth = 68;

// The port field's width that shows its whole hint: the column width at least. The frame and text margins
// are what the field's style draws around the text; 2 pixels of slack keep an exact fit from being cut.
int fittedWidth(const QLineEdit *field)
{
    field->ensurePolished(); // the style sheet's padding counts only once it applies
    QStyleOptionFrame option;
    option.initFrom(field);
    option.rect = field->rect();
    option.lineWidth
        = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
    const QRect inner = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
    const QMargins text = field->textMargins();
    // The field's present width cancels out in the subtraction, so repeated calls do not add up. A
    // field 68 wide with 50 left for its contents and no text margins has a chrome of 18 + 4 + 2 =
    // 24; a hint of 60 pixels then asks for 84.
    const int chrome = field->rect().width() - inner.width() + text.left() + text.right() + 2 * 2 + 2;
    return qMax(kPortWidth, field->fontMetrics().horizontalAdvance(field->placeholderText()) + chrome);
}

QLineEdit *portField(const QString &key)
{
    auto *field = new QLineEdit;
    field->setObjectName(key);
    field->setFixedWidth(kPortWidth);
    // The selectors' dense padding, so that the first line's fields are of one height and look.
    field->setStyleSheet(QStringLiteral("QLineEdit { padding: 6px 8px; } QLineEdit:focus { padding: 5px 7px; }"));
    field->setMaxLength(5);
    field->setAlignment(Qt::AlignCenter);
    // The pattern also accepts an empty field, so a port can be cleared. The validator is made a
    // child of the field because setValidator() does not take ownership.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), field));
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    return field;
}

} // namespace

// Splits a stored port into the texts of the two fields. Only the entry before the first comma is
// shown, and it is cut at its first dash: "1000-2000" gives "1000" and "2000", "443" gives "443"
// and an empty end, "80,443" gives "80" and an empty end, and an empty port gives two empty texts.
std::pair<QString, QString> RuleRow::splitPort(const QString &port)
{
    const QString entry = port.section(QLatin1Char(','), 0, 0).trimmed();
    const qsizetype dash = entry.indexOf(QLatin1Char('-'));
    if (dash < 0) {
        return { entry, QString() };
    }
    return { entry.left(dash).trimmed(), entry.mid(dash + 1).trimmed() };
}

// Builds the stored port from the two fields. The start decides: without it the result is empty
// even if an end is typed, and without an end it is the single port. "1000" and "2000" give
// "1000-2000", "443" and "" give "443", "" and "2000" give "". setRule() has to allow for that
// last case.
QString RuleRow::joinPort(const QString &start, const QString &end)
{
    const QString a = start.trimmed();
    const QString b = end.trimmed();
    if (a.isEmpty()) {
        return {};
    }
    if (b.isEmpty()) {
        return a;
    }
    return a + QLatin1Char('-') + b;
}

// The placeholder for the value field, so it shows only while the field is empty. For match, where
// the field is disabled, it explains the rule instead of asking for input.
QString RuleRow::typeHint(RuleType type, const QWidget *c)
{
    switch (type) {
    case RuleType::geosite:
        return vesk::tr(c, QStringLiteral("Categories separated by commas (e.g. google,youtube,netflix)"),
            QStringLiteral("分类名，逗号分隔（如 google,youtube,netflix）"));
    case RuleType::geoip:
        return vesk::tr(c, QStringLiteral("Country codes separated by commas (e.g. cn,private,telegram)"),
            QStringLiteral("国家代码，逗号分隔（如 cn,private,telegram）"));
    case RuleType::domain:
        return vesk::tr(c, QStringLiteral("Domains: example.com / full:www.example.org / regexp:\\.cn$"),
            QStringLiteral("域名：example.com / full:www.example.org / regexp:\\.cn$"));
    case RuleType::ip:
        return vesk::tr(c, QStringLiteral("IP or CIDR values separated by commas (e.g. 8.8.8.8,1.1.1.0/24)"),
            QStringLiteral("IP 或 CIDR，逗号分隔（如 8.8.8.8,1.1.1.0/24）"));
    case RuleType::process:
        return vesk::tr(c, QStringLiteral("Process name or full path (e.g. chrome.exe)"),
            QStringLiteral("进程名或完整路径（如 chrome.exe）"));
    case RuleType::match:
        return vesk::tr(c, QStringLiteral("Match all remaining traffic"), QStringLiteral("兜底匹配所有未命中的流量"));
    }
    return {};
}

// Keeps its own copy of the rule and of both callbacks. The controls start without a parent and
// become children of the row when its layout takes them in.
RuleRow::RuleRow(const Rule &rule, OnChanged onChanged, std::function<void()> onDelete, QWidget *parent)
    : QWidget(parent)
    , m_rule(rule)
    , m_onChanged(std::move(onChanged))
    , m_onDelete(std::move(onDelete))
    , m_handle(new DragHandle)
    , m_position(new QLabel)
    , m_type(new DesktopDropdown<RuleType>)
    , m_action(new DesktopDropdown<RuleAction>)
    , m_dns(new DesktopDropdown<RuleDnsMode>)
    , m_network(new DesktopDropdown<RuleNetwork>)
    , m_portStart(portField(QStringLiteral("rule-port-start")))
    , m_portEnd(portField(QStringLiteral("rule-port-end")))
    , m_delete(new QToolButton)
    , m_value(new QLineEdit)
{
    // The rule id in the name tells rows apart; the controls inside have the same names in every
    // row.
    setObjectName(QStringLiteral("rule-row-") + rule.id);
    // paintEvent() draws the card itself, so no style sheet background is wanted.
    setAttribute(Qt::WA_StyledBackground, false);
    m_position->setObjectName(QStringLiteral("rule-position"));
    m_position->setFixedSize(24, 24);
    m_position->setAlignment(Qt::AlignCenter);
    m_position->setFont(monoFont(11));
    m_handle->setObjectName(QStringLiteral("rule-drag-handle"));
    m_type->setObjectName(QStringLiteral("rule-type"));
    m_action->setObjectName(QStringLiteral("rule-action"));
    m_dns->setObjectName(QStringLiteral("rule-dns"));
    m_network->setObjectName(QStringLiteral("rule-network"));
    denseField(m_type, kTypeWidth);
    denseField(m_action, kActionWidth);
    denseField(m_dns, kDnsWidth);
    denseField(m_network, kNetworkWidth);
    m_delete->setObjectName(QStringLiteral("rule-delete"));
    m_delete->setIcon(AppIcons::icon(QStringLiteral("trash-2"), AppPalette::color(AppPalette::error)));
    m_delete->setAutoRaise(true);
    m_delete->setCursor(Qt::PointingHandCursor);
    m_value->setObjectName(QStringLiteral("rule-value"));
    m_value->setFont(monoFont(12));

    // The field texts are set here and in setRule() only; refreshControls() leaves them alone.
    const auto split = splitPort(rule.port);
    m_portStart->setText(split.first);
    m_portEnd->setText(split.second);
    m_value->setText(rule.matchValue);

    auto *dash = new QLabel(QStringLiteral("-"));
    auto *first = new QHBoxLayout;
    first->setSpacing(6);
    first->addWidget(m_position);
    first->addWidget(m_handle);
    first->addWidget(m_type);
    first->addWidget(m_action);
    first->addWidget(m_dns);
    first->addWidget(m_network);
    first->addWidget(m_portStart);
    first->addWidget(dash);
    first->addWidget(m_portEnd);
    first->addStretch(1);
    first->addWidget(m_delete);
    auto *second = new QHBoxLayout;
    // Indents the value field to start under the type selector: 24 for the position label, 6
    // spacing, 16 left for the handle and 6 spacing again, 52 in all. Change it together with the
    // first line's sizes.
    setSideMargins(second, this, 24 + 6 + 16 + 6, 0, 0, 0);
    second->addWidget(m_value, 1);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 8, 10, 10);
    column->setSpacing(6);
    column->addLayout(first);
    column->addLayout(second);

    // textEdited comes from the user's typing and not from setText(), so the texts written by
    // setRule() are not reported back as edits.
    connect(m_value, &QLineEdit::textEdited, this, [this](const QString &text) {
        Rule::Changes changes;
        changes.value = text;
        emitChange(changes);
    });
    connect(m_portStart, &QLineEdit::textEdited, this, [this] { portEdited(); });
    connect(m_portEnd, &QLineEdit::textEdited, this, [this] { portEdited(); });
    connect(m_delete, &QToolButton::clicked, this, [this] {
        // The callback is run from a local copy, so it stays alive to its end even if it leads to
        // this row being taken down.
        const auto onDelete = m_onDelete;
        if (onDelete) {
            onDelete();
        }
    });
    refreshControls();
}

// The number starts at 1 and is the row's place in the list, not part of the rule, so the owner
// sets it again after each change of order.
void RuleRow::setPosition(int position)
{
    m_position->setText(QString::number(position));
}

// Takes over the owner's version of the rule, which is often this row's own edit coming back while
// the user is still typing. It therefore touches a text field only where the text really differs.
void RuleRow::setRule(const Rule &rule)
{
    const Rule previous = m_rule;
    m_rule = rule;
    // setText() moves the cursor to the end and drops the selection, so writing back an equal text
    // would disturb typing in the middle of a value.
    if (m_value->text() != rule.matchValue) {
        m_value->setText(rule.matchValue);
    }
    // Compares the stored ports, not the field texts, because the fields can hold more than the
    // port does. Typing "2" as the end with no start joins to an empty port; the rule comes back
    // with its port still empty, and this test keeps the "2" from being erased.
    if (rule.port != previous.port) {
        const auto split = splitPort(rule.port);
        if (m_portStart->text() != split.first) {
            m_portStart->setText(split.first);
        }
        if (m_portEnd->text() != split.second) {
            m_portEnd->setText(split.second);
        }
    }
    refreshControls();
}

// Sends a changed copy and leaves m_rule as it was. The owner must answer with setRule(), or the
// next edit would start from the old rule and lose this one. Both the rule and the callback are
// local copies, because the callback can lead back into setRule() before it returns.
void RuleRow::emitChange(const Rule::Changes &changes)
{
    const Rule edited = m_rule.copyWith(changes);
    const OnChanged onChanged = m_onChanged;
    if (onChanged) {
        onChanged(edited);
    }
}

// The port is stored as one string, so an edit in either field reads both.
void RuleRow::portEdited()
{
    Rule::Changes changes;
    changes.port = joinPort(m_portStart->text(), m_portEnd->text());
    emitChange(changes);
}

// Derives everything but the field texts from m_rule and the current language, so it can be run
// again after either changes. It never calls emitChange() itself; it only hands the selectors the
// handlers that do.
void RuleRow::refreshControls()
{
    const QWidget *c = this;
    std::vector<DesktopDropdownOption<RuleType>> types;
    for (RuleType type : { RuleType::geosite, RuleType::geoip, RuleType::domain, RuleType::ip }) {
        types.push_back({ type, typeLabel(type, c), std::nullopt, true });
    }
    // Process and match are not offered for choosing, but a rule that already has one of them
    // needs an entry to show as its current type. Once the user picks another type, the next
    // refresh drops the entry.
    if (m_rule.type == RuleType::process || m_rule.type == RuleType::match) {
        types.push_back({ m_rule.type, typeLabel(m_rule.type, c), std::nullopt, true });
    }
    m_type->rebuild(m_rule.type, std::move(types), [this](const RuleType &type) {
        Rule::Changes changes;
        changes.type = type;
        emitChange(changes);
    });
    std::vector<DesktopDropdownOption<RuleAction>> actions;
    for (RuleAction action : allRuleActions()) {
        actions.push_back({ action, actionLabel(action, c), std::nullopt, true });
    }
    m_action->rebuild(m_rule.action, std::move(actions), [this](const RuleAction &action) {
        Rule::Changes changes;
        changes.action = action;
        emitChange(changes);
    });
    const bool hasDns = ruleTypeHasDnsMode(m_rule.type);
    std::vector<DesktopDropdownOption<RuleDnsMode>> modes;
    for (RuleDnsMode mode : allRuleDnsModes()) {
        modes.push_back({ mode, dnsLabel(mode, c), std::nullopt, true });
    }
    DesktopDropdown<RuleDnsMode>::OnChanged onDns;
    // A type without a DNS mode leaves the handler empty, so the selector has nothing to report a
    // choice to.
    if (hasDns) {
        onDns = [this](const RuleDnsMode &mode) {
            Rule::Changes changes;
            changes.dnsMode = mode;
            emitChange(changes);
        };
    }
    // Only the display falls back to automatic here; the mode stored in m_rule is not changed.
    m_dns->rebuild(hasDns ? m_rule.dnsMode : RuleDnsMode::automatic, std::move(modes), std::move(onDns));
    const bool isMatch = m_rule.type == RuleType::match;
    std::vector<DesktopDropdownOption<RuleNetwork>> networks;
    for (RuleNetwork network : allRuleNetworks()) {
        networks.push_back({ network, networkLabel(network, c), std::nullopt, true });
    }
    DesktopDropdown<RuleNetwork>::OnChanged onNetwork;
    // A match rule takes whatever the rules above it left over, so network, ports and value are
    // all closed to editing for it.
    if (!isMatch) {
        onNetwork = [this](const RuleNetwork &network) {
            Rule::Changes changes;
            changes.network = network;
            emitChange(changes);
        };
    }
    m_network->rebuild(isMatch ? RuleNetwork::any : m_rule.network, std::move(networks), std::move(onNetwork));
    m_portStart->setEnabled(!isMatch);
    m_portEnd->setEnabled(!isMatch);
    m_portStart->setPlaceholderText(vesk::tr(c, QStringLiteral("Start port"), QStringLiteral("起始端口")));
    m_portEnd->setPlaceholderText(vesk::tr(c, QStringLiteral("End port"), QStringLiteral("结束端口")));
    // Like the selectors: the column width, or wider alike in every row when the language's hint needs it.
    const int portWidth = qMax(fittedWidth(m_portStart), fittedWidth(m_portEnd));
    m_portStart->setFixedWidth(portWidth);
    m_portEnd->setFixedWidth(portWidth);
    m_value->setEnabled(!isMatch);
    m_value->setPlaceholderText(typeHint(m_rule.type, c));
    // Measures all six types, including the two this row may not offer. Using only its own options
    // would make a process or match row wider than its neighbours and break the columns.
    QStringList typeLabels;
    for (RuleType type :
        { RuleType::geosite, RuleType::geoip, RuleType::domain, RuleType::ip, RuleType::process, RuleType::match }) {
        typeLabels << typeLabel(type, c);
    }
    QStringList actionLabels;
    for (RuleAction action : allRuleActions()) {
        actionLabels << actionLabel(action, c);
    }
    QStringList dnsLabels;
    for (RuleDnsMode mode : allRuleDnsModes()) {
        dnsLabels << dnsLabel(mode, c);
    }
    QStringList networkLabels;
    for (RuleNetwork network : allRuleNetworks()) {
        networkLabels << networkLabel(network, c);
    }
    // The fit starts from the column constants and not from the present widths, so a selector
    // widened for one language can shrink again for another.
    fitLabels(m_type, kTypeWidth, typeLabels);
    fitLabels(m_action, kActionWidth, actionLabels);
    fitLabels(m_dns, kDnsWidth, dnsLabels);
    fitLabels(m_network, kNetworkWidth, networkLabels);
    m_handle->setToolTip(vesk::tr(c, QStringLiteral("Drag to reorder"), QStringLiteral("拖动排序")));
    m_delete->setToolTip(vesk::tr(c, QStringLiteral("Delete"), QStringLiteral("删除")));
}

// A new language changes label lengths as well as texts, so the whole refresh runs, widths
// included. What the user has typed stays.
void RuleRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        refreshControls();
    }
    QWidget::changeEvent(event);
}

void RuleRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(AppPalette::color(AppPalette::fillSubtle));
    // A pen one pixel wide is centred on its path. Moving the edges in by half a pixel puts the
    // outline on whole pixels inside the widget: at a width of 100 the path runs from 0.5 to 99.5
    // and the line covers 0 to 1 and 99 to 100. On the bare edge half of it would be clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

} // namespace vesk
