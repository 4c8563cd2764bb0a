/*
 * Stacks the toolbar over a scroll area whose single column holds the six settings tabs, all built
 * at once in the constructor. The tabs that need shared state get the provider container; from
 * then on each tab loads and stores its own settings, and the screen only keeps pointers to them.
 * Two things stay with the screen itself: the toolbar title, which is set again on a language
 * change, and the background, which is painted here and shows through the unfilled scroll area.
 */
#include "client/features/settings/ui/settings_screen.h"

#include "client/features/settings/ui/logs_tab.h"
#include "client/features/settings/ui/settings_tabs.h"
#include "client/features/settings/ui/startup_tab.h"
#include "client/features/settings/ui/update_tab.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/toolbar/desktop_toolbar.h"

#include <QEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vesk {

namespace {

QString pageTitle(const QWidget *context)
{
    return vesk::tr(context, QStringLiteral("Settings"), QStringLiteral("设置"));
}

} // namespace

SettingsScreen::SettingsScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_toolbar(new DesktopToolbar(QString()))
    , m_scroll(new QScrollArea)
{
    setObjectName(QStringLiteral("page-settings"));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(m_toolbar);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("settings-content"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(16);
    m_sections = { new AccountTab(container), new NetworkTab(container), new LogsTab(container),
        new StartupTab(container), new UpdateTab(container), new AboutTab };
    // Matched to m_sections by index, so both lists must keep the same length and order; a missing
    // key would be read out of range in the loop below.
    const QStringList keys { QStringLiteral("settings-account"), QStringLiteral("settings-network"),
        QStringLiteral("settings-logs"), QStringLiteral("settings-startup"), QStringLiteral("settings-update"),
        QStringLiteral("settings-about") };
    for (qsizetype i = 0; i < m_sections.size(); ++i) {
        m_sections[i]->setObjectName(keys[i]);
        column->addWidget(m_sections[i]);
    }
    // The stretch takes spare height, so short content stays at the top instead of spreading out.
    column->addStretch(1);

    m_scroll->setObjectName(QStringLiteral("settings-scroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidget(content);
    // Must follow setWidget, which turns the content's autoFillBackground on. With either fill
    // left on, the canvas colour from paintEvent would be covered.
    m_scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    page->addWidget(m_scroll, 1);
    m_toolbar->setTitle(pageTitle(this));
}

void SettingsScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_toolbar->setTitle(pageTitle(this));
    }
    QWidget::changeEvent(event);
}

void SettingsScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

} // namespace vesk
