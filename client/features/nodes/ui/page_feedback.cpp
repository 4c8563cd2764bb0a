#include "client/features/nodes/ui/page_feedback.h"

#include "client/app/components/desktop_locale_scope.h"
#include "client/app/components/overlay_layer.h"
#include "client/app/theme/app_palette.h"
#include "client/app/theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace vesk {

namespace {

constexpr int kSnackBarMs = 4000;

class SnackBar : public QLabel {
public:
    explicit SnackBar(QWidget *window)
        : QLabel(window)
        , m_timer(new QTimer(this))
    {
        setObjectName(QStringLiteral("snack-bar"));
        setWordWrap(true);
        setAlignment(Qt::AlignCenter);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setStyleSheet(QStringLiteral("QLabel#snack-bar { background: rgba(18,52,90,219); color: #E8EDF5;"
                                     " border-radius: 8px; padding: 10px 16px; font-size: 13px; }"));
        m_timer->setSingleShot(true);
        m_timer->setInterval(kSnackBarMs);
        QObject::connect(m_timer, &QTimer::timeout, this, &QWidget::hide);
        window->installEventFilter(this);
    }

    void present(const QString &text)
    {
        setText(text);
        place();
        show();
        raise();
        m_timer->start();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize && isVisible()) {
            place();
        }
        return false;
    }

private:
    void place()
    {
        auto *window = parentWidget();
        const int width = std::min(560, window->width() - 32);
        setFixedWidth(width);
        adjustSize();
        move((window->width() - width) / 2, window->height() - height() - 24);
    }

    QTimer *m_timer;
};

SnackBar *snackBarOf(QWidget *context, bool create)
{
    if (!context || !context->window()) {
        return nullptr;
    }
    QWidget *window = context->window();
    auto *bar = window->findChild<SnackBar *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly);
    if (!bar && create) {
        bar = new SnackBar(window);
    }
    return bar;
}

} // namespace

void showSnackBar(QWidget *context, const QString &text)
{
    if (SnackBar *bar = snackBarOf(context, true)) {
        bar->present(text);
    }
}

void hideSnackBar(QWidget *context)
{
    if (SnackBar *bar = snackBarOf(context, false)) {
        bar->hide();
    }
}

QString currentSnackBarText(QWidget *context)
{
    SnackBar *bar = snackBarOf(context, false);
    return bar && bar->isVisible() ? bar->text() : QString();
}

DialogCard::DialogCard(QWidget *parent)
    : QWidget(parent)
{ }

void DialogCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(AppPalette::color(AppPalette::surface));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

namespace {

// Outlives the layer it watches, so the awaiting coroutine has a live sender to hear from.
class ClosedSignal : public QObject {
    Q_OBJECT
signals:
    void closed();
};

} // namespace

QCoro::Task<> layerClosed(OverlayLayer *layer)
{
    if (!layer) {
        co_return;
    }
    std::unique_ptr<ClosedSignal> watcher = std::make_unique<ClosedSignal>();
    QObject::connect(layer, &QObject::destroyed, watcher.get(), &ClosedSignal::closed, Qt::QueuedConnection);
    co_await qCoro(watcher.get(), &ClosedSignal::closed);
}

OverlayLayer *openDialogLayer(QWidget *context, QWidget *content, QSize maxSize)
{
    auto *layer = new OverlayLayer(context, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);
    layer->centerContent(content, maxSize, 24);
    return layer;
}

QCoro::Task<bool> confirmDestructive(
    QWidget *context, const QString &key, const QString &title, const QString &body, const QString &confirmLabel)
{
    if (!context) {
        co_return false;
    }
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *card = new DialogCard;
    scope->setContent(card);
    scope->setObjectName(key + QStringLiteral("-dialog"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *heading = new QLabel(title);
    heading->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    auto *text = new QLabel(body);
    text->setObjectName(key + QStringLiteral("-body"));
    text->setWordWrap(true);
    column->addWidget(heading);
    column->addWidget(text);
    column->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消")));
    cancel->setObjectName(key + QStringLiteral("-cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    auto *confirm = new QPushButton(confirmLabel);
    confirm->setObjectName(key + QStringLiteral("-confirm"));
    confirm->setStyleSheet(QStringLiteral("QPushButton { background: #EF4444; color: white; }"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);

    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(420, 200));
    auto answer = std::make_shared<bool>(false);
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    QObject::connect(confirm, &QPushButton::clicked, layer, [answer, layer] {
        *answer = true;
        layer->dismiss();
    });
    co_await layerClosed(layer.data());
    co_return *answer;
}

} // namespace vesk

#include "page_feedback.moc"
