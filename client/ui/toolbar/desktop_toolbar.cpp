/*
 * Lays out the title, help button and actions in one row and switches the icon buttons between
 * labelled and icon-only form. Resizes and layout, language or font events lead to fitActions(),
 * which compares the room with widths that do not depend on the present form. Switching a button
 * changes its geometry and can bring another layout request; the second pass reaches the same
 * answer and stops.
 */
#include "client/ui/toolbar/desktop_toolbar.h"

#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

namespace vesk {

DesktopToolbar::DesktopToolbar(const QString &title, FeatureHelpButton *help, QList<QWidget *> actions, QWidget *parent)
    : QWidget(parent)
    , m_title(new OverflowTooltipText(title))
    , m_help(help)
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("desktop-toolbar"));
    setFixedHeight(kHeight);
    const TextStyle style = AppTheme::dark().textStyle(TextRole::toolbarTitle);
    m_title->setObjectName(QStringLiteral("desktop-toolbar-title"));
    m_title->setFont(style.font);
    m_title->setColor(style.color);
    // The title gives way first: it may shrink to nothing, the actions keep their size.
    m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_title->setMinimumWidth(0);

    auto *row = new QHBoxLayout(this);
    // The bottom pixel is kept free for the hairline that paintEvent() draws there.
    row->setContentsMargins(20, 0, 20, 1);
    row->setSpacing(8);
    auto *left = new QHBoxLayout;
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(6);
    left->addWidget(m_title, 0);
    if (m_help) {
        left->addWidget(m_help, 0, Qt::AlignVCenter);
    }
    left->addStretch(1);
    // This half takes all the spare width, which pushes the actions to the right end. Adding it to
    // the row also makes the toolbar the parent of the title and help button.
    row->addLayout(left, 1);
    for (QWidget *action : m_actions) {
        action->setSizePolicy(QSizePolicy::Fixed, action->sizePolicy().verticalPolicy());
        row->addWidget(action, 0, Qt::AlignVCenter);
    }
}

QString DesktopToolbar::title() const
{
    return m_title->text();
}

void DesktopToolbar::setTitle(const QString &title)
{
    m_title->setText(title);
}

void DesktopToolbar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitActions();
}

bool DesktopToolbar::event(QEvent *event)
{
    // A new title, label or font changes what fits.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::LanguageChange
        || event->type() == QEvent::FontChange) {
        fitActions();
    }
    return QWidget::event(event);
}

void DesktopToolbar::fitActions()
{
    QList<ToolbarButton *> iconButtons;
    int actionsWide = 0;
    int actionsNarrow = 0;
    for (QWidget *action : std::as_const(m_actions)) {
        // isHidden() is true only for widgets hidden themselves; isVisible() would also be false
        // for every action before the window is shown.
        if (action->isHidden()) {
            continue;
        }
        auto *button = qobject_cast<ToolbarButton *>(action);
        if (button && button->hasIcon()) {
            iconButtons.append(button);
            // The 8 is the row's spacing, one gap in front of each action; keep it equal to
            // setSpacing() in the constructor.
            actionsWide += button->labelledWidth() + 8;
            actionsNarrow += button->iconOnlyWidth() + 8;
        } else {
            const int w = action->sizeHint().width() + 8;
            actionsWide += w;
            actionsNarrow += w;
        }
    }
    if (iconButtons.isEmpty()) {
        return;
    }
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    // Measured from the full text, since the title widget itself may already be squeezed.
    int titleWide = QFontMetrics(m_title->font()).horizontalAdvance(m_title->text()) + 4;
    if (m_help && !m_help->isHidden()) {
        titleWide += 6 + m_help->sizeHint().width();
    }
    const int room = width() - margins.left() - margins.right();
    // At width 600 the side margins leave 560, so a title of 300 with actions of 280 goes compact.
    // If icons alone save nothing, the labels stay.
    const bool compact = titleWide + actionsWide > room && actionsNarrow < actionsWide;
    if (compact == m_compact) {
        return;
    }
    m_compact = compact;
    for (ToolbarButton *button : std::as_const(iconButtons)) {
        button->setCompact(compact);
    }
}

void DesktopToolbar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), AppPalette::color(AppPalette::hairline));
}

} // namespace vesk
