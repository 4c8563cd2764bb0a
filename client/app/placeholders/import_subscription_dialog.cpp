/*
 * Builds a small card with a title, a note and a Close button, and shows it on an overlay above
 * the page of a given widget. The button only emits closeRequested; the opening function connects
 * that to the layer's dismissal, and the layer's destruction is what ends the waiting coroutine.
 * The texts are set in one place, which runs at construction and again on a language change.
 */
#include "client/app/placeholders/import_subscription_dialog.h"

#include "client/app/components/overlay_layer.h"
#include "client/app/theme/app_palette.h"
#include "client/app/theme/app_theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace vesk {

ImportSubscriptionDialog::ImportSubscriptionDialog(
    bool initialFree, bool fromEmptySidebar, const QString &language, QWidget *parent)
    : DesktopLocaleScope(language, parent)
    , m_initialFree(initialFree)
    , m_fromEmptySidebar(fromEmptySidebar)
    , m_title(new QLabel)
    , m_note(new QLabel)
    , m_close(new QPushButton)
{
    setObjectName(QStringLiteral("import-subscription-dialog"));
    const AppTheme theme = AppTheme::dark();
    const TextStyle titleStyle = theme.textStyle(TextRole::titleMedium);
    m_title->setFont(titleStyle.font);
    const TextStyle noteStyle = theme.textStyle(TextRole::bodyMedium);
    m_note->setFont(noteStyle.font);
    m_note->setWordWrap(true);
    // The font carries no colour, so the style's colour goes in through a changed copy of the
    // label's palette.
    QPalette notePalette = m_note->palette();
    notePalette.setColor(QPalette::WindowText, noteStyle.color);
    m_note->setPalette(notePalette);
    m_close->setObjectName(QStringLiteral("import-subscription-close"));
    m_close->setProperty("variant", QStringLiteral("outlined"));
    m_close->setCursor(Qt::PointingHandCursor);

    // The labels and the button were created without a parent; adding them to this column makes
    // content their parent and owner.
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    column->addWidget(m_title);
    column->addWidget(m_note);
    // The stretch takes the spare height and so keeps the button at the bottom.
    column->addStretch(1);
    column->addWidget(m_close, 0, Qt::AlignRight);
    setContent(content);
    connect(m_close, &QPushButton::clicked, this, &ImportSubscriptionDialog::closeRequested);
    retranslate();
}

void ImportSubscriptionDialog::changeEvent(QEvent *event)
{
    // The widgets hold finished strings, so these must be looked up again when the language
    // changes.
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    DesktopLocaleScope::changeEvent(event);
}

void ImportSubscriptionDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(AppPalette::color(AppPalette::surface));
    // Half a pixel inward puts the 1 px pen on pixel centres, so the border is neither blurred nor
    // cut off: a width of 440 is stroked from 0.5 to 439.5.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

void ImportSubscriptionDialog::retranslate()
{
    m_title->setText(vesk::tr(this, QStringLiteral("Import subscription"), QStringLiteral("导入订阅")));
    m_note->setText(vesk::tr(this, QStringLiteral("Coming soon"), QStringLiteral("待后续实现")));
    m_close->setText(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
}

QCoro::Task<> showImportSubscriptionDialog(QWidget *context, bool initialFree, bool fromEmptySidebar)
{
    // Without a context there is no page to cover, so the task completes at once.
    if (!context) {
        co_return;
    }
    QPointer<OverlayLayer> layer = new OverlayLayer(context, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);
    auto *dialog = new ImportSubscriptionDialog(initialFree, fromEmptySidebar, DesktopLocaleScope::of(context));
    layer->centerContent(dialog, QSize(440, 200), 24);
    // Without this connection the Close button would have no effect, as the dialog does not know
    // its layer.
    QObject::connect(dialog, &ImportSubscriptionDialog::closeRequested, layer, &OverlayLayer::dismiss);
    // A dismissed layer deletes itself; a layer that goes with its window is destroyed as well.
    co_await qCoro(layer.data(), &QObject::destroyed);
}

} // namespace vesk
