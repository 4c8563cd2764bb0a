/*
 * Shows a toolbar with a title above a centred note on a plain canvas fill. The title is kept as a
 * function, which is called with the page itself when the texts are refreshed: at construction and
 * on a language or parent change. The title and note getters return what the widgets currently
 * show.
 */
#include "client/app/placeholders/placeholder_pages.h"

#include "client/app/components/desktop_locale_scope.h"
#include "client/app/shell/desktop_toolbar.h"
#include "client/app/theme/app_palette.h"
#include "client/app/theme/app_theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vesk {

PendingPage::PendingPage(const QString &objectName, std::function<QString(const QWidget *)> title, QWidget *parent)
    : QWidget(parent)
    , m_title(std::move(title))
    , m_toolbar(new DesktopToolbar(QString()))
    , m_note(new QLabel)
{
    setObjectName(objectName);
    // Promises Qt that paintEvent() covers every pixel, so Qt does not clear the background first;
    // the fill of the whole rect there must stay.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const TextStyle style = AppTheme::dark().textStyle(TextRole::hint);
    m_note->setObjectName(QStringLiteral("pending-page-note"));
    m_note->setFont(style.font);
    QPalette palette = m_note->palette();
    palette.setColor(QPalette::WindowText, style.color);
    m_note->setPalette(palette);
    m_note->setAlignment(Qt::AlignCenter);
    m_note->setWordWrap(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    // Stretch 1 gives the note the height left under the toolbar, which puts its centred text in
    // the middle.
    column->addWidget(m_note, 1);
    retranslate();
}

QString PendingPage::title() const
{
    return m_toolbar->title();
}

QString PendingPage::note() const
{
    return m_note->text();
}

void PendingPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void PendingPage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

void PendingPage::retranslate()
{
    // The function is called unchecked, so the constructor must be given a non-empty one; an empty
    // std::function throws when called.
    m_toolbar->setTitle(m_title(this));
    m_note->setText(vesk::tr(this, QStringLiteral("Coming soon"), QStringLiteral("待后续实现")));
}

} // namespace vesk
