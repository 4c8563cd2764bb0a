/*
 * Supplies the pieces a settings page is put together from: a titled card that stacks rows, a row
 * with texts, a trailing widget and an optional tap, switches, a port field and overlay dialogs.
 * Sections, rows and chevrons keep their texts as TextPair and choose again through vesk::tr on
 * LanguageChange, so callers hand over both languages once. Switch actions and the port store are
 * coroutines; their exceptions become text in settingsFailureText() and appear in a snack bar.
 * Code that opens a dialog awaits settingsDialogClosed(), which ends when the layer is destroyed.
 */
#include "client/features/settings/ui/setting_rows.h"

#include "client/core/errors/app_exception.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace vesk {

// Rethrows the stored exception to recover its type. The handlers are tried in order, so an
// AppException gives its own message before the general what() text is considered. `error` must
// hold an exception, as rethrowing a null pointer is undefined.
QString settingsFailureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppException &appError) {
        return appError.message();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// ---- SettingSection

SettingSection::SettingSection(TextPair title, QWidget *parent)
    : QWidget(parent)
    , m_title(std::move(title))
    , m_titleLabel(new QLabel(this))
    , m_rows(new QVBoxLayout)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 6);
    column->setSpacing(6);
    QFont font = AppTheme::dark().textStyle(TextRole::labelSmall).font;
    font.setBold(true);
    m_titleLabel->setFont(font);
    m_titleLabel->setObjectName(QStringLiteral("setting-section-title"));
    m_titleLabel->setStyleSheet(QStringLiteral("color: #78839A; letter-spacing: 0.5px;"));
    column->addWidget(m_titleLabel);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    // The rows get a layout of their own below the title, so addRow() can simply append.
    column->addLayout(m_rows);
    m_titleLabel->setText(vesk::tr(this, m_title));
}

// Puts a divider before each row except the first: three rows give two dividers. m_count counts
// rows alone, whereas m_rows->count() would include the dividers. The layout makes the row a child
// of this section, which then owns it.
void SettingSection::addRow(QWidget *row)
{
    if (m_count > 0) {
        auto *divider = new QFrame(this);
        divider->setObjectName(QStringLiteral("setting-divider"));
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 20); border: none;"));
        m_rows->addWidget(divider);
    }
    m_rows->addWidget(row);
    ++m_count;
}

QString SettingSection::title() const
{
    return m_titleLabel->text();
}

void SettingSection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_titleLabel->setText(vesk::tr(this, m_title));
    }
    QWidget::changeEvent(event);
}

void SettingSection::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(AppPalette::color(AppPalette::fillSubtle));
    // The half-pixel inset centres the 1-pixel pen on the edge pixels. On a widget 100 wide the
    // outline runs from 0.5 to 99.5 and is not cut off at the border.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- SettingRow

SettingRow::SettingRow(
    TextPair title, std::optional<TextPair> subtitle, QWidget *trailing, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent)
    , m_title(std::move(title))
    , m_subtitle(std::move(subtitle))
    , m_titleLabel(new QLabel(this))
    , m_subtitleLabel(new QLabel(this))
{
    const AppTheme theme = AppTheme::dark();
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(4, 10, 4, 10);
    line->setSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_titleLabel->setObjectName(QStringLiteral("setting-row-title"));
    m_titleLabel->setFont(theme.textStyle(TextRole::bodyLarge).font);
    m_titleLabel->setStyleSheet(QStringLiteral("color: #E8EDF5;"));
    m_titleLabel->setWordWrap(true);
    m_subtitleLabel->setObjectName(QStringLiteral("setting-row-subtitle"));
    m_subtitleLabel->setFont(theme.textStyle(TextRole::smallLabel).font);
    m_subtitleLabel->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    m_subtitleLabel->setWordWrap(true);
    texts->addWidget(m_titleLabel);
    texts->addWidget(m_subtitleLabel);
    // The texts are added before the trailing widget and with stretch 1, so they take the spare
    // width and the trailing widget ends up at the far side.
    line->addLayout(texts, 1);
    setTrailing(trailing);
    setTapAction(std::move(onTap));
    alignTexts();
    retranslate();
}

// Left or right is worked out here from the layout direction, and AlignAbsolute keeps Qt from
// mirroring the result a second time. It must run again whenever the direction changes;
// changeEvent() sees to that.
void SettingRow::alignTexts()
{
    // On the page's reading side whatever the text's own direction: right to left, a Latin title ("X",
    // "Telegram") or subtitle (the contact address) would otherwise stand at the far left, by the trailing view.
    const Qt::Alignment start = Qt::AlignAbsolute | (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
    m_titleLabel->setAlignment(start | Qt::AlignVCenter);
    m_subtitleLabel->setAlignment(start | Qt::AlignVCenter);
}

void SettingRow::setTitle(TextPair title)
{
    m_title = std::move(title);
    retranslate();
}

void SettingRow::setSubtitle(std::optional<TextPair> subtitle)
{
    m_subtitle = std::move(subtitle);
    retranslate();
}

// The row owns its trailing widget and deletes the previous one on the spot, so do not call this
// from a handler of the widget being replaced. Null just removes it. Passing the current widget
// returns early; otherwise it would be deleted and then added again.
void SettingRow::setTrailing(QWidget *trailing)
{
    if (m_trailing == trailing) {
        return;
    }
    if (m_trailing) {
        delete m_trailing.data();
    }
    m_trailing = trailing;
    if (trailing) {
        // The cast relies on the constructor having installed a QHBoxLayout as this row's layout.
        static_cast<QHBoxLayout *>(layout())->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

// An empty function makes the row inert again: plain arrow, no focus, no taps.
void SettingRow::setTapAction(std::function<void()> onTap)
{
    m_onTap = std::move(onTap);
    // Forgets a press begun under the old action, so that its release cannot set off the new one.
    m_pressed = false;
    setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A row that does something on a tap takes the keyboard focus; Enter or Space then taps it.
    setFocusPolicy(m_onTap ? Qt::StrongFocus : Qt::NoFocus);
    setProperty("focusRingRadius", 8);
    update();
}

QString SettingRow::titleText() const
{
    return m_titleLabel->text();
}

QString SettingRow::subtitleText() const
{
    return m_subtitle ? m_subtitleLabel->text() : QString();
}

void SettingRow::retranslate()
{
    m_titleLabel->setText(vesk::tr(this, m_title));
    // A hidden label takes no room in the layout, so a row without a subtitle has no gap below its
    // title.
    m_subtitleLabel->setVisible(m_subtitle.has_value());
    m_subtitleLabel->setText(m_subtitle ? vesk::tr(this, *m_subtitle) : QString());
}

void SettingRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    } else if (event->type() == QEvent::LayoutDirectionChange) {
        alignTexts();
    }
    QWidget::changeEvent(event);
}

void SettingRow::paintEvent(QPaintEvent *)
{
    if (!m_pressed) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::color(AppPalette::fillHover));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void SettingRow::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press keeps it from the parent widget. Qt then delivers the matching release
    // here even if the pointer has left the row, which is how mouseReleaseEvent() can tell a
    // cancelled tap.
    if (m_onTap && event->button() == Qt::LeftButton) {
        m_pressed = true;
        update();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void SettingRow::mouseReleaseEvent(QMouseEvent *event)
{
    // The mark is cleared before the action runs, because the row may no longer exist afterwards.
    // The tap counts only if the release lies inside: on a row 400 wide, letting go at x = 410
    // removes the highlight and does nothing else.
    const bool wasPressed = m_pressed;
    m_pressed = false;
    update();
    if (wasPressed && m_onTap && rect().contains(event->position().toPoint())) {
        event->accept();
        // A copy: the action may replace the row's action or rebuild the row.
        const std::function<void()> action = m_onTap;
        action();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void SettingRow::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Auto-repeat is ignored, so holding the key down taps once.
    if (m_onTap && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && !event->isAutoRepeat()) {
        event->accept();
        // Copied for the same reason as in mouseReleaseEvent(): the action may replace m_onTap
        // while it is running.
        const std::function<void()> action = m_onTap;
        action();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- SettingChevron

SettingChevron::SettingChevron(TextPair label, QWidget *parent)
    : QWidget(parent)
    , m_label(std::move(label))
    , m_text(new QLabel(this))
{
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    m_text->setObjectName(QStringLiteral("setting-chevron-text"));
    m_text->setFont(AppTheme::dark().textStyle(TextRole::bodyMedium).font);
    m_text->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    auto *arrow = new QLabel(this);
    arrow->setPixmap(AppIcons::pixmap(
        QStringLiteral("chevron-right"), AppPalette::color(AppPalette::textSecondary), 16, devicePixelRatioF()));
    line->addWidget(m_text);
    line->addWidget(arrow);
    // Maximum keeps the chevron from growing past its size hint, which leaves the remaining width
    // to the row's texts.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Clicks go to the row that hosts it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_text->setText(vesk::tr(this, m_label));
}

QString SettingChevron::text() const
{
    return m_text->text();
}

void SettingChevron::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_text->setText(vesk::tr(this, m_label));
    }
    QWidget::changeEvent(event);
}

// ---- SettingSwitch

SettingSwitch *settingsSwitch(bool value, SettingSwitch::Action action)
{
    // Created without a parent; the row or layout it is put into takes ownership.
    auto *control = new SettingSwitch(value, std::move(action));
    control->setFailureReport(
        [](QWidget *origin, const std::exception_ptr &error) { showSnackBar(origin, settingsFailureText(error)); });
    return control;
}

// The key serves only as the object name here; saving the value is entirely up to `store`.
SettingSwitch *storedSwitch(bool value, SettingSwitch::Action store, const QString &key)
{
    auto *control = settingsSwitch(value, std::move(store));
    control->setObjectName(key);
    return control;
}

// ---- PortRow

PortRow::PortRow(TextPair title, TextPair subtitle, qint64 port, Store store, QWidget *parent)
    : SettingRow(std::move(title), std::move(subtitle), nullptr, {}, parent)
    , m_field(new QLineEdit)
    , m_port(port)
    , m_store(std::move(store))
{
    m_field->setAlignment(Qt::AlignCenter);
    m_field->setMaxLength(5);
    // The pattern limits typing to digits but not to valid ports: an empty field, "0" and "99999"
    // all pass. QLineEdit emits returnPressed only for acceptable input, so those still reach
    // submit(), which does the range check.
    m_field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), m_field));
    m_field->setInputMethodHints(Qt::ImhDigitsOnly);
    // Room for six digits plus 28, but at least 84. With digits 8 wide that is 48 + 28 = 76, so 84
    // is used; with digits 10 wide it is 88.
    m_field->setFixedWidth(std::max(84, m_field->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 28));
    m_field->setText(QString::number(port));
    // The returned task is dropped, which does not stop the coroutine; it runs on until the store
    // is done.
    connect(m_field, &QLineEdit::returnPressed, this, [this] { submit(); });
    // The base constructor was given no trailing widget because m_field did not exist yet at that
    // point.
    setTrailing(m_field);
}

// An unchanged port leaves the field alone, so repeated updates with the same value do not erase
// what the user is typing.
void PortRow::setPort(qint64 port)
{
    if (port != m_port) {
        m_port = port;
        m_field->setText(QString::number(port));
    }
}

// Stores the typed port if it is from 1 to 65535 and otherwise returns without a message. "8080"
// is stored; an empty field fails the conversion, and "0" and "70000" fail the range check. m_port
// is left as it is; setPort() is what updates it.
QCoro::Task<> PortRow::submit()
{
    bool ok = false;
    const qint64 port = m_field->text().toLongLong(&ok);
    if (!ok || port < 1 || port > 65535) {
        co_return;
    }
    // The row may be destroyed while the store is running, so the callable is copied into the
    // coroutine frame, and `this` is used after the wait only once `self` has been checked.
    const Store store = m_store;
    QPointer<PortRow> self(this);
    try {
        QCoro::Task<> storing = store(port);
        co_await std::move(storing);
    } catch (...) {
        // Only the local store fails here; saying so keeps a port that was never stored from looking saved.
        if (self) {
            showSnackBar(this, settingsFailureText(std::current_exception()));
        }
    }
}

// ---- dialogs

namespace {

// A layer that a click on its barrier does not close.
class PinnedLayer : public OverlayLayer {
public:
    using OverlayLayer::OverlayLayer;

protected:
    // The base handler is deliberately not called, and accepting the press stops it from
    // travelling on to the parent widget.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

// Outlives the layer it watches, so the awaiting coroutine has a live sender to hear from.
class LayerGone : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void gone();
};

} // namespace

// `outsideCloses` decides about Escape as well as clicks on the barrier. When it is false, the
// content has to offer its own way to dismiss the layer, or a coroutine awaiting the close will
// keep waiting.
OverlayLayer *openSettingsDialog(QWidget *context, QWidget *content, QSize maxSize, bool outsideCloses)
{
    const QColor barrier = AppPalette::color(AppPalette::barrier);
    OverlayLayer *layer = outsideCloses ? new OverlayLayer(context, barrier) : new PinnedLayer(context, barrier);
    layer->setDismissOnEscape(outsideCloses);
    layer->centerContent(content, maxSize, 24);
    return layer;
}

// Completes when the layer is destroyed, by whatever route. Null counts as already closed. A raw
// pointer cannot show that its layer has gone, so call this while the layer is alive or pass the
// data() of a QPointer.
QCoro::Task<> settingsDialogClosed(OverlayLayer *layer)
{
    if (!layer) {
        co_return;
    }
    auto watcher = std::make_unique<LayerGone>();
    // destroyed is emitted from inside the layer's destructor. The queued connection lets that
    // destructor finish before the awaiting coroutine resumes and runs code of its own.
    QObject::connect(layer, &QObject::destroyed, watcher.get(), &LayerGone::gone, Qt::QueuedConnection);
    co_await qCoro(watcher.get(), &LayerGone::gone);
}

// `title` and `message` are references that may not outlive the first suspension, so both are
// copied into labels before the co_await and not used after it. Without a context nothing is shown
// and the task completes at once.
QCoro::Task<> showSettingsMessage(QWidget *context, const QString &title, const QString &message)
{
    if (!context) {
        co_return;
    }
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *card = new SettingsDialogCard;
    scope->setContent(card);
    scope->setObjectName(QStringLiteral("settings-message-dialog"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("settings-message-title"));
    heading->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    heading->setWordWrap(true);
    auto *text = new QLabel(message);
    text->setObjectName(QStringLiteral("settings-message-text"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(heading);
    column->addWidget(text);
    column->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(vesk::tr(context, QStringLiteral("Close"), QStringLiteral("关闭")));
    close->setObjectName(QStringLiteral("settings-message-close"));
    buttons->addWidget(close);
    column->addLayout(buttons);
    // The guarded pointer turns null if the layer is destroyed, and settingsDialogClosed() then
    // returns immediately.
    QPointer<OverlayLayer> layer = openSettingsDialog(context, scope, QSize(440, 320));
    QObject::connect(close, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    co_await settingsDialogClosed(layer.data());
}

} // namespace vesk

#include "setting_rows.moc"
