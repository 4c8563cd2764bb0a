/*
 * Paints a canvas-coloured page with one wrapped label on it. Both language versions of the
 * message are kept, and the label is filled from them again whenever the language or the parent
 * changes.
 */
#include "client/app/router/placeholder_screen.h"

#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vesk {

PlaceholderScreen::PlaceholderScreen(TextPair message, QWidget *parent)
    : QWidget(parent)
    , m_message(std::move(message))
    , m_label(new QLabel)
{
    setObjectName(QStringLiteral("placeholder-screen"));
    const TextStyle style = AppTheme::dark().textStyle(TextRole::bodyLarge);
    m_label->setObjectName(QStringLiteral("placeholder-message"));
    m_label->setFont(style.font);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, style.color);
    m_label->setPalette(palette);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setWordWrap(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    // Gives the label a text even if the page never gets a parent.
    retranslate();
}

QString PlaceholderScreen::message() const
{
    // The text in the language shown now, not the stored pair.
    return m_label->text();
}

void PlaceholderScreen::changeEvent(QEvent *event)
{
    // The route builds the page without a parent; RouterOutlet then adopts it, and the
    // ParentChange event picks the text again for its new place.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void PlaceholderScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

void PlaceholderScreen::retranslate()
{
    m_label->setText(vesk::tr(this, m_message));
}

} // namespace vesk
