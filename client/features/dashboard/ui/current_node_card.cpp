/*
 * Draws the strip that shows the current exit and offers the buttons to switch it. CurrentNodeCard
 * creates its widgets once, and rebuild() refills them from the dashboard view model after a
 * change signal, a language change or a new parent. It stores each button's label and highlight as
 * dynamic properties. applyCompact() reads those to draw the buttons with or without text, so a
 * resize can restyle them without the view model. Clicks leave through the Actions callbacks.
 */
#include "client/features/dashboard/ui/current_node_card.h"

#include "client/core/state/provider_container.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/ui/dashboard_format.h"
#include "client/features/dashboard/ui/glyph.h"
#include "client/features/dashboard/ui/icon_button.h"
#include "client/features/node_groups/ui/node_group_texts.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QFontInfo>
#include <QFrame>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vesk::dashboard {

namespace {

// The default height of -1 leaves the line free to stretch with its layout. It has no parent until
// a layout adopts it.
QFrame *verticalLine(int height = -1)
{
    auto *line = new QFrame;
    line->setFixedWidth(1);
    if (height > 0) {
        line->setFixedHeight(height);
    }
    // A child widget does not fill its own background by default, so the colour set below would
    // not show without this.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, AppPalette::color(AppPalette::hairline));
    line->setPalette(palette);
    return line;
}

OverflowTooltipText *text(int pixelSize, QFont::Weight weight, QRgb color)
{
    auto *view = new OverflowTooltipText;
    view->setFont(AppTheme::makeFont(AppTheme::fontFamilies(), pixelSize, weight));
    view->setColor(AppPalette::color(color));
    return view;
}

// The entries go by index: node, subscription, group, front proxy. The glyphs below, the callbacks
// in the constructor and the labels and highlights in rebuild() use the same order, so a change to
// one has to be made in them all.
const char *const kButtonKeys[4] = { "dashboard-switch-node", "dashboard-switch-subscription", "dashboard-switch-group",
    "dashboard-switch-front-proxy" };
const char *const kButtonGlyphs[4] = { "server", "link-2", "app:nodeGroups", "route" };

} // namespace

OutletRow::OutletRow(QWidget *parent)
    : QWidget(parent)
    , m_flag(new CountryFlag(QString(), 26))
    , m_groupMark(new GlyphView(QStringLiteral("app:nodeGroups"), AppPalette::color(AppPalette::accentLight), 20))
    , m_label(text(10, QFont::Bold, AppPalette::accentLight))
    , m_title(text(14, QFont::DemiBold, AppPalette::textPrimary))
    , m_subtitle(text(11, QFont::Normal, AppPalette::textSecondary))
{
    // This widget only reserves the space and centres the mark; the rounded square behind it is
    // drawn by OutletRow::paintEvent.
    auto *tile = new QWidget;
    tile->setObjectName(QStringLiteral("outlet-tile"));
    tile->setFixedSize(40, 40);
    auto *tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    // Flag and group mark share the tile. set() shows exactly one of them, and a hidden widget
    // takes no room in a layout, so the visible one is centred.
    tileLayout->addWidget(m_flag, 0, Qt::AlignCenter);
    tileLayout->addWidget(m_groupMark, 0, Qt::AlignCenter);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    // The stretches at both ends hold the three lines together in the vertical middle.
    texts->addStretch();
    texts->addWidget(m_label);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    texts->addStretch();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(tile, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    // Matches the initial m_isGroup of false until the first set().
    m_groupMark->hide();
}

// The country is passed on for a group too, but the flag is hidden then, so it has no visible
// effect.
void OutletRow::set(const QString &label, const QString &title, const QString &subtitle, const QString &country, bool isGroup)
{
    m_isGroup = isGroup;
    m_label->setText(label);
    m_title->setText(title);
    m_subtitle->setText(subtitle);
    m_flag->setCountryCode(country);
    m_flag->setVisible(!isGroup);
    m_groupMark->setVisible(isGroup);
    update();
}

QString OutletRow::label() const
{
    return m_label->text();
}

QString OutletRow::title() const
{
    return m_title->text();
}

QString OutletRow::subtitle() const
{
    return m_subtitle->text();
}

void OutletRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Repeats by hand where the layout puts the tile: 40 pixels square, no margin, vertically
    // centred, and at the right edge when the layout is mirrored. A change to the tile's size or
    // the row's margins must be made here as well.
    const QRectF tile(layoutDirection() == Qt::RightToLeft ? width() - 40 : 0, (height() - 40) / 2.0, 40, 40);
    QPainterPath path;
    // The half-pixel inset puts the one-pixel outline on pixel centres, so it stays sharp and
    // inside the tile.
    path.addRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, AppPalette::color(AppPalette::raised));
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.drawPath(path);
}

PolicyButton::PolicyButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("dashboard-policy-button"));
    setCursor(Qt::PointingHandCursor);
}

void PolicyButton::setTexts(const QString &caption, const QString &name)
{
    m_caption = caption;
    m_name = name;
    // paintEvent draws m_name itself; the base class's text is what accessibility tools read as
    // the button's name.
    setText(name);
    refreshTooltip();
    update();
}

// Uses the same font and space as paintEvent, so the tooltip appears exactly when the name is
// elided there. The 8 is the side margins and the 18 is the 14-pixel glyph plus a gap of 4: at a
// width of 150, a name wider than 124 is cut.
bool PolicyButton::nameIsCut() const
{
    const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::DemiBold);
    return QFontMetricsF(font).horizontalAdvance(m_name) > width() - 8 - 18;
}

void PolicyButton::refreshTooltip()
{
    setToolTip(nameIsCut() ? m_name : QString());
}

void PolicyButton::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    // Whether the name fits depends on the width, so setting the tooltip in setTexts() alone would
    // leave it stale after a resize.
    refreshTooltip();
}

void PolicyButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
        painter.fillPath(path, AppPalette::color(AppPalette::fillHover));
    }
    const QFont captionFont = AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Medium);
    const QFont nameFont = AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::DemiBold);
    const qreal captionHeight = QFontMetricsF(captionFont).height();
    const qreal nameHeight = QFontMetricsF(nameFont).height();
    // Caption, a gap of 4 and name are centred vertically as one block.
    const qreal top = (height() - captionHeight - 4 - nameHeight) / 2;
    const qreal room = width() - 8;
    painter.setFont(captionFont);
    painter.setPen(AppPalette::color(AppPalette::textSecondary));
    painter.drawText(QRectF(4, top, room, captionHeight), Qt::AlignCenter,
        QFontMetricsF(captionFont).elidedText(m_caption, Qt::ElideRight, room));
    const QString name = QFontMetricsF(nameFont).elidedText(m_name, Qt::ElideRight, room - 18);
    const qreal nameWidth = QFontMetricsF(nameFont).horizontalAdvance(name);
    // The elided name is measured again so that glyph and name are centred as a pair. At a width
    // of 150 with a name 60 wide, x is 36: the glyph is at 36 and the text at 54. Right to left,
    // the text is at 36 and the glyph at 100.
    const qreal x = (width() - 18 - nameWidth) / 2;
    const qreal y = top + captionHeight + 4;
    // The mark leads the name on the side its reading starts from.
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const qreal glyphX = rightToLeft ? x + nameWidth + 4 : x;
    const qreal textX = rightToLeft ? x : x + 18;
    paintGlyph(painter, QStringLiteral("shuffle"), QRectF(glyphX, y + (nameHeight - 14) / 2, 14, 14),
        AppPalette::color(AppPalette::accentLight));
    painter.setFont(nameFont);
    painter.setPen(AppPalette::color(AppPalette::accentLight));
    painter.drawText(QRectF(textX, y, nameWidth + 1, nameHeight), Qt::AlignLeft | Qt::AlignVCenter, name);
}

// connectCard may be null; its slot is then not added to the row. Otherwise the layout makes it a
// child of this card.
CurrentNodeCard::CurrentNodeCard(ProviderContainer &container, Actions actions, QWidget *connectCard, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_actions(std::move(actions))
    , m_header(text(11, QFont::DemiBold, AppPalette::textSecondary))
    , m_front(new OutletRow)
    , m_frontDivider(new QWidget)
    , m_exit(new OutletRow)
    , m_policy(new PolicyButton)
    , m_connectSlot(connectCard)
{
    setObjectName(QStringLiteral("dashboard-current-node-card"));
    m_header->setObjectName(QStringLiteral("dashboard-outlet-header"));
    m_front->setObjectName(QStringLiteral("dashboard-front-row"));
    m_exit->setObjectName(QStringLiteral("dashboard-exit-row"));
    // Read from m_actions because the parameter was already moved from in the initialiser list.
    const std::function<void()> runs[4]
        = { m_actions.onSwitchNode, m_actions.onSwitchSubscription, m_actions.onSwitchGroup, m_actions.onSwitchFrontProxy };
    auto *headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(4);
    headerRow->addWidget(m_header, 1);
    for (int i = 0; i < 4; ++i) {
        m_buttons[i] = new IconTextButton(IconTextButton::Look {});
        m_buttons[i]->setObjectName(QString::fromLatin1(kButtonKeys[i]));
        m_buttons[i]->setGlyph(QString::fromLatin1(kButtonGlyphs[i]));
        // A callback left empty becomes one that does nothing, so the button never holds an empty
        // function.
        m_buttons[i]->setAction(runs[i] ? runs[i] : [] { });
        m_buttons[i]->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        headerRow->addWidget(m_buttons[i]);
    }

    // The line sits in a wrapper with 12 pixels on each side, so hiding the wrapper removes all 25
    // pixels and the exit row moves up to the left edge.
    auto *divider = new QHBoxLayout(m_frontDivider);
    divider->setContentsMargins(12, 0, 12, 0);
    divider->addWidget(verticalLine(40));
    auto *outletRows = new QHBoxLayout;
    outletRows->setContentsMargins(0, 0, 0, 0);
    outletRows->setSpacing(0);
    // The front row keeps its preferred width, and the exit row takes what is left.
    outletRows->addWidget(m_front, 0);
    outletRows->addWidget(m_frontDivider, 0);
    outletRows->addWidget(m_exit, 1);

    auto *outlet = new QVBoxLayout;
    outlet->setContentsMargins(0, 0, 0, 0);
    outlet->setSpacing(8);
    outlet->addLayout(headerRow);
    outlet->addLayout(outletRows, 1);

    // Ignoring the horizontal size hint keeps a long policy name from widening this slot beyond
    // its share of the row.
    m_policy->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    connect(m_policy, &QAbstractButton::clicked, this, [this] {
        if (m_actions.onSwitchPolicy) {
            m_actions.onSwitchPolicy();
        }
    });
    if (m_connectSlot) {
        m_connectSlot->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    }

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    // The stretches 4, 1 and 2 give the outlet four sevenths of the shared width.
    // compactSwitchButtons() has that fraction built in, so the two must change together.
    row->addLayout(outlet, 4);
    row->addWidget(verticalLine());
    row->addWidget(m_policy, 1);
    row->addWidget(verticalLine());
    if (m_connectSlot) {
        row->addWidget(m_connectSlot, 2);
    }
    // The card is the context, so the connection ends with it. The signal reports later changes
    // only, hence the direct call below for the first contents.
    connect(container.read(dashboardVmProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    rebuild();
}

QString CurrentNodeCard::headerText() const
{
    return m_header->text();
}

void CurrentNodeCard::rebuild()
{
    // Language and parent events can still arrive after the container is disposed. The card then
    // keeps what it last showed and does not read from the container.
    if (m_container->isDisposed()) {
        return;
    }
    const DashboardVm &vm = m_container->read(dashboardVmProvider)->value();
    QString header = vesk::tr(this, QStringLiteral("Current outlet"), QStringLiteral("当前出口"));
    if (!vm.subscriptionName.isEmpty()) {
        header += QStringLiteral(" · ") + vm.subscriptionName;
    }
    m_header->setText(header);
    const QString labels[4] = { vesk::tr(this, QStringLiteral("Node"), QStringLiteral("切换节点")),
        vesk::tr(this, QStringLiteral("Subscription"), QStringLiteral("切换订阅")),
        vesk::tr(this, QStringLiteral("Group"), QStringLiteral("切换节点组")),
        vesk::tr(this, QStringLiteral("Front proxy"), QStringLiteral("前置代理")) };
    // Subscription and front proxy light up while one is in use; the node and group buttons are
    // never highlighted.
    const bool highlighted[4] = { false, !vm.subscriptionName.isEmpty(), false, vm.frontNode.has_value() };
    for (int i = 0; i < 4; ++i) {
        IconTextButton::Look look;
        look.border = AppPalette::color(AppPalette::accent);
        look.fill = highlighted[i] ? AppPalette::color(AppPalette::accentTint) : AppPalette::color(AppPalette::raised);
        look.content = AppPalette::color(highlighted[i] ? AppPalette::accentLight : AppPalette::textSecondary);
        look.minSide = 28;
        m_buttons[i]->setLook(look);
        // Stored on the button so that applyCompact() can find the label again after compact mode
        // has blanked the visible one.
        m_buttons[i]->setProperty("label", labels[i]);
        m_buttons[i]->setProperty("highlighted", highlighted[i]);
    }
    // Has to follow the loop, since it reads the properties set there. It then replaces each look
    // with one that also has the glyph size and padding of the current mode.
    applyCompact();

    if (vm.frontNode) {
        m_front->set(vesk::tr(this, QStringLiteral("Front proxy"), QStringLiteral("前置节点")), vm.frontNode->name,
            nodeProtocolLabel(vm.frontNode->protocol) + QStringLiteral(" · ") + vm.frontNode->server,
            vm.frontNode->country, false);
    }
    // With no front proxy the row keeps its old texts, but it and its divider are hidden.
    m_front->setVisible(vm.frontNode.has_value());
    m_frontDivider->setVisible(vm.frontNode.has_value());

    QString subtitle;
    // The dash is the default of DashboardVm::protocolLabel, which computeDashboardVm replaces
    // once a group or node is set. Here it means that nothing is selected, so the two literals
    // must stay the same.
    if (vm.protocolLabel == QStringLiteral("—")) {
        subtitle = vesk::tr(this, QStringLiteral("Select a node or node group"), QStringLiteral("请选择节点或节点组"));
    } else if (vm.group) {
        // The view model's strategy label is the stored Chinese one; the page shows it in its own language.
        subtitle = nodeGroupStrategyLabel(this, vm.group->strategy) + QStringLiteral(" · ") + vm.serverLabel
            + QLatin1Char(' ')
            + trCount(this, vm.serverLabel.toLongLong(), QStringLiteral("node"), QStringLiteral("nodes"),
                QStringLiteral("个节点"));
    } else {
        subtitle = vm.protocolLabel + QStringLiteral(" · ") + vm.serverLabel;
    }
    // The group decides caption and mark even when the view model also carries a node, in line
    // with sourceName, which prefers the group's name.
    m_exit->set(vm.group ? vesk::tr(this, QStringLiteral("Exit group"), QStringLiteral("落地节点组"))
                         : vesk::tr(this, QStringLiteral("Exit node"), QStringLiteral("落地节点")),
        vm.sourceName.isEmpty() ? vesk::tr(this, QStringLiteral("No node selected"), QStringLiteral("未选择节点")) : vm.sourceName,
        subtitle, vm.country, vm.group.has_value());
    m_policy->setTexts(vesk::tr(this, QStringLiteral("Policy"), QStringLiteral("分流策略")),
        vm.policyName.isEmpty() ? vesk::tr(this, QStringLiteral("Default proxy"), QStringLiteral("默认代理")) : vm.policyName);
}

// Sets m_compact from the current width and restyles the four buttons from their stored
// properties. It needs nothing from the container, so resizeEvent can call it directly.
void CurrentNodeCard::applyCompact()
{
    // QFontInfo reports the size of the font really in use, so the width limit grows along with
    // enlarged text.
    const qreal scaledTwelve = QFontInfo(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal)).pixelSize();
    m_compact = compactSwitchButtons(width(), scaledTwelve);
    for (IconTextButton *button : m_buttons) {
        const QString label = button->property("label").toString();
        IconTextButton::Look look;
        look.border = AppPalette::color(AppPalette::accent);
        const bool on = button->property("highlighted").toBool();
        look.fill = on ? AppPalette::color(AppPalette::accentTint) : AppPalette::color(AppPalette::raised);
        look.content = AppPalette::color(on ? AppPalette::accentLight : AppPalette::textSecondary);
        look.minSide = 28;
        look.glyphSize = m_compact ? 14 : 12;
        look.padding = m_compact ? QMargins(7, 7, 7, 7) : QMargins(8, 4, 10, 4);
        button->setLook(look);
        button->setLabel(m_compact ? QString() : label);
        // In compact mode the label is no longer visible, so the tooltip carries it.
        button->setToolTip(m_compact ? label : QString());
        // Comes last so that sizeHint() is asked with the new look and label in place.
        button->setFixedSize(button->sizeHint());
    }
}

void CurrentNodeCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const qreal scaledTwelve = QFontInfo(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal)).pixelSize();
    // Only crossing the limit restyles the buttons. Other resizes skip the work and the new layout
    // pass that changed fixed sizes would bring.
    if (compactSwitchButtons(width(), scaledTwelve) != m_compact) {
        applyCompact();
    }
}

void CurrentNodeCard::changeEvent(QEvent *event)
{
    // The texts are looked up through this widget, so a move to another parent is treated like a
    // change of language.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

void CurrentNodeCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, AppPalette::color(AppPalette::fillSubtle));
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.drawPath(path);
}

} // namespace vesk::dashboard
