/*
 * Paints a field with the chosen label and opens its options as a panel of rows in an overlay over
 * the window. Row data comes in through setRowData, which refreshes the field; openMenu builds the
 * rows from it. A click on a row and a key caught by the event filter both end in onRowChosen,
 * which closes the menu and then calls chooseIndex. m_selected is the chosen option, while
 * m_current is the row the keyboard stands on in the open menu. m_layer decides whether the menu
 * counts as open, for painting, keys and accessibility alike.
 */
#include "client/ui/components/desktop_dropdown.h"

#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_palette.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>

namespace vesk {

namespace {

constexpr int kArrowSize = 17;
constexpr int kArrowGap = 6;

// Announces the field as a button with its enabled and expanded state and the chosen label as its value.
class DropdownAccessible : public QAccessibleWidget {
public:
    explicit DropdownAccessible(DesktopDropdownCore *field)
        : QAccessibleWidget(field, QAccessible::Button)
    { }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // The cast holds because the factory below creates this object for a DesktopDropdownCore
        // and nothing else.
        const auto *field = static_cast<const DesktopDropdownCore *>(widget());
        state.expandable = true;
        state.expanded = field->isMenuOpen();
        state.collapsed = !field->isMenuOpen();
        state.disabled = !field->isSelectable();
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) {
            return static_cast<const DesktopDropdownCore *>(widget())->chosenLabel().value_or(QString());
        }
        return QAccessibleWidget::text(kind);
    }
};

// Returning null leaves an object to the other factories and Qt's own defaults. The cast also
// accepts classes derived from DesktopDropdownCore.
QAccessibleInterface *dropdownAccessibleFactory(const QString &, QObject *object)
{
    if (auto *field = qobject_cast<DesktopDropdownCore *>(object)) {
        return new DropdownAccessible(field);
    }
    return nullptr;
}

// The menu panel: surface fill, rounded hairline border and a soft shadow.
class DropdownMenuPanel : public QWidget {
public:
    explicit DropdownMenuPanel(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("desktop-dropdown-menu"));
        auto *shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(24);
        shadow->setOffset(0, 6);
        shadow->setColor(QColor(0, 0, 0, 138));
        setGraphicsEffect(shadow);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
        painter.setBrush(AppPalette::color(AppPalette::surface));
        // The half-pixel inset puts the one-pixel border on whole pixels; without it the line
        // would straddle the edge and be partly cut off.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

QFont defaultFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal);
}

} // namespace

namespace detail {

DropdownMenuRow::DropdownMenuRow(int index, const DropdownRowData &data, const QFont &font, int height, QWidget *parent)
    : QWidget(parent)
    , m_index(index)
    , m_enabled(data.enabled)
    , m_chosen(data.chosen)
    , m_label(new OverflowTooltipText(data.label, this))
{
    setFixedHeight(height);
    m_label->setFont(font);
    // Disabled wins over chosen: such a row stays muted, and paintEvent leaves out its tint as
    // well.
    if (!m_enabled) {
        m_label->setColor(AppPalette::color(AppPalette::textMuted));
    } else if (m_chosen) {
        m_label->setColor(AppPalette::color(AppPalette::accentLight));
    } else {
        m_label->setColor(AppPalette::color(AppPalette::textPrimary));
    }
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->addWidget(m_label, 1);
    setCursor(Qt::PointingHandCursor);
}

QString DropdownMenuRow::label() const
{
    return m_label->text();
}

void DropdownMenuRow::setCurrent(bool current)
{
    if (m_current != current) {
        m_current = current;
        update();
    }
}

void DropdownMenuRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_enabled && m_chosen) {
        painter.fillRect(rect(), AppPalette::color(AppPalette::accentTint));
    }
    // Painted after the tint, so a row that is both chosen and current gets both fills.
    if (m_current) {
        painter.fillRect(rect(), AppPalette::color(AppPalette::fillHover));
    }
}

void DropdownMenuRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
    }
    // Accepted for every button, so a press on a row, even a disabled one, doesn't travel up to
    // the widgets behind it.
    event->accept();
}

// Chooses the row if the left button went down on it and comes up inside it; dragging off before
// the release cancels. The signal comes last because its handler closes the menu this row belongs
// to.
void DropdownMenuRow::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    const bool pressed = m_pressed;
    m_pressed = false;
    if (pressed && m_enabled && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit chosen(m_index);
    }
}

} // namespace detail

DesktopDropdownCore::DesktopDropdownCore(QWidget *parent)
    : QWidget(parent)
    , m_text(new OverflowTooltipText(this))
{
    // A static initialiser runs once per process, so the factory is installed with the first field
    // and serves all later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&dropdownAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(m_decoration.contentPadding);
    layout->setSpacing(kArrowGap);
    layout->addWidget(m_text, 1);
    // Reserves the arrow's width at the end of the field; the arrow is painted in paintEvent and
    // is no layout item.
    layout->addSpacing(kArrowSize);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    setProperty("focusRingRadius", 8);
    refreshField();
}

DesktopDropdownCore::~DesktopDropdownCore()
{
    // The menu lives in the window's overlay, not under this field: take it along.
    if (m_layer) {
        delete m_layer.data();
    }
}

void DesktopDropdownCore::setDecoration(const DropdownDecoration &decoration)
{
    m_decoration = decoration;
    // The layout keeps its own copy of the padding, while sizeHint and the arrow's position read
    // it from m_decoration; both must change together.
    layout()->setContentsMargins(m_decoration.contentPadding);
    updateGeometry();
    refreshField();
}

void DesktopDropdownCore::setTextFont(const std::optional<QFont> &font)
{
    // No value returns to the default font. Rows of a menu already open keep the font they were
    // built with.
    m_font = font;
    updateGeometry();
    refreshField();
}

void DesktopDropdownCore::setMenuMaxHeight(int height)
{
    // The panel's height is worked out on opening, so an open menu keeps its size until it is
    // opened again.
    m_menuMaxHeight = height;
}

void DesktopDropdownCore::setMinItemHeight(int height)
{
    m_minItemHeight = height;
}

bool DesktopDropdownCore::isMenuOpen() const
{
    // A dismissed layer may still exist for a while, so the pointer alone doesn't prove that the
    // menu is open.
    return m_layer && !m_layer->isDismissed();
}

QWidget *DesktopDropdownCore::menuPanel() const
{
    return isMenuOpen() ? m_panel.data() : nullptr;
}

std::optional<QString> DesktopDropdownCore::chosenLabel() const
{
    if (m_selected < 0) {
        return std::nullopt;
    }
    return m_rows[std::size_t(m_selected)].label;
}

QString DesktopDropdownCore::fieldText() const
{
    return m_text->text();
}

void DesktopDropdownCore::toggleMenu()
{
    if (!m_enabled || m_rows.empty()) {
        return;
    }
    if (isMenuOpen()) {
        closeMenu();
        return;
    }
    openMenu();
}

// Only asks the layer to go; the handler that openMenu connects to `dismissed` clears the pointers
// and emits menuOpenChanged(false). Does nothing when there is no layer.
void DesktopDropdownCore::closeMenu()
{
    if (m_layer) {
        m_layer->dismiss();
    }
}

// Sums the padding, the text, the gap and the arrow. With 12 pixels of padding on each side and a
// text 80 wide the width is 12 + 80 + 6 + 17 + 12 = 127; a text narrower than 60 counts as 60.
QSize DesktopDropdownCore::sizeHint() const
{
    const QMargins &padding = m_decoration.contentPadding;
    const int textHeight = qMax(m_text->sizeHint().height(), kArrowSize);
    const int textWidth = qMax(m_text->sizeHint().width(), 60);
    return { padding.left() + textWidth + kArrowGap + kArrowSize + padding.right(),
        padding.top() + textHeight + padding.bottom() };
}

QSize DesktopDropdownCore::minimumSizeHint() const
{
    const QMargins &padding = m_decoration.contentPadding;
    // Leaves the text's width out, so a narrow layout may squeeze the text but not the arrow or
    // the padding. The height stays that of sizeHint.
    return { padding.left() + kArrowGap + kArrowSize + padding.right(), sizeHint().height() };
}

// Replaces the options and the choice together. `selectedIndex` is negative for no choice, else it
// must be a valid index into `rows`, because refreshField and chosenLabel use it without a range
// check.
void DesktopDropdownCore::setRowData(
    std::vector<detail::DropdownRowData> rows, int selectedIndex, bool enabled, bool changed)
{
    m_rows = std::move(rows);
    m_selected = selectedIndex;
    m_enabled = enabled;
    refreshField();
    // An open menu still shows the rows it was built from, so it is closed rather than updated in
    // place.
    if (changed && isMenuOpen()) {
        closeAfterNextFrame();
    }
}

void DesktopDropdownCore::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool open = isMenuOpen();
    const qreal border = open ? 1.5 : 1.0;
    // Half the pen's width on each side keeps the whole border inside the widget: 0.75 while open,
    // 0.5 while closed.
    const QRectF frame = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    painter.setPen(QPen(AppPalette::color(open ? AppPalette::accent : AppPalette::hairline), border));
    painter.setBrush(AppPalette::color(AppPalette::fillSubtle));
    painter.drawRoundedRect(frame, 8, 8);

    // The arrow: a chevron pointing down while closed and up while open.
    // It sits at the end the text runs towards: the right, or the left in a right-to-left language.
    const QRect arrow(width() - m_decoration.contentPadding.right() - kArrowSize, (height() - kArrowSize) / 2,
        kArrowSize, kArrowSize);
    const QRectF box = QStyle::visualRect(layoutDirection(), rect(), arrow);
    const QPointF c = box.center();
    const qreal half = 4.0;
    // The sign turns the chevron over. Closed, its ends lie 2 above the centre and its tip 2
    // below; open, the ends lie 2 below and the tip 2 above.
    const qreal rise = open ? -2.0 : 2.0;
    QPainterPath chevron;
    chevron.moveTo(c.x() - half, c.y() - rise);
    chevron.lineTo(c.x(), c.y() + rise);
    chevron.lineTo(c.x() + half, c.y() - rise);
    QPen pen(AppPalette::color(m_enabled ? AppPalette::textSecondary : AppPalette::textMuted), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(chevron);
}

void DesktopDropdownCore::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (event->button() == Qt::LeftButton) {
        toggleMenu();
    }
}

// These keys only open the menu; once it is open, the layer has the focus and eventFilter handles
// the keys. A disabled or empty field passes them to the base class.
void DesktopDropdownCore::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down:
    case Qt::Key_Up:
        if (m_enabled && !m_rows.empty()) {
            event->accept();
            if (!isMenuOpen()) {
                openMenu();
            }
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

bool DesktopDropdownCore::eventFilter(QObject *watched, QEvent *event)
{
    // The open menu's layer holds the focus; its keys move and choose here.
    if (watched != m_layer || event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto *key = static_cast<QKeyEvent *>(event);
    // Rows to a page, less the 8 pixels of space above and below the list: a maximum height of 240
    // with rows of 33 gives 232 / 33 = 7. The lower bounds prevent a division by zero and a step
    // of zero.
    const int page = qMax(1, (m_menuMaxHeight - 8) / qMax(1, rowHeight()));
    switch (key->key()) {
    case Qt::Key_Down:
        moveCurrent(1);
        return true;
    case Qt::Key_Up:
        moveCurrent(-1);
        return true;
    case Qt::Key_PageDown:
        moveCurrent(page);
        return true;
    case Qt::Key_PageUp:
        moveCurrent(-page);
        return true;
    case Qt::Key_Home:
        // A step as long as the list reaches its end from any row; moveCurrent stops at the last
        // enabled row on the way.
        moveCurrent(-int(m_rows.size()));
        return true;
    case Qt::Key_End:
        moveCurrent(int(m_rows.size()));
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // m_current is -1 when no row can be chosen; the key is still consumed.
        if (m_current >= 0) {
            onRowChosen(m_current);
        }
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

// Moves over `step` enabled rows, negative for upwards, and doesn't wrap. Disabled rows are
// skipped without being counted: from row 1 with row 2 disabled, a step of 2 lands on row 4. If
// the list ends early, the last enabled row passed is taken; if there was none, the current row
// stays.
void DesktopDropdownCore::moveCurrent(int step)
{
    if (m_rows.empty() || step == 0) {
        return;
    }
    const int direction = step > 0 ? 1 : -1;
    int target = m_current;
    int moved = 0;
    for (int i = m_current + direction; i >= 0 && i < int(m_rows.size()) && moved < std::abs(step); i += direction) {
        if (m_rows[std::size_t(i)].enabled) {
            target = i;
            ++moved;
        }
    }
    setCurrent(target);
}

// Marks one row and unmarks the others, then scrolls the marked one into view. An index of -1
// clears the mark.
void DesktopDropdownCore::setCurrent(int index)
{
    m_current = index;
    for (int i = 0; i < m_menuRows.size(); ++i) {
        if (detail::DropdownMenuRow *row = m_menuRows[i]) {
            row->setCurrent(i == index);
            if (i == index) {
                if (auto *list = m_panel ? m_panel->findChild<QScrollArea *>() : nullptr) {
                    list->ensureWidgetVisible(row, 0, 0);
                }
            }
        }
    }
}

void DesktopDropdownCore::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The menu isn't a child of the field, so it would stay on screen after the field is hidden.
    closeMenu();
}

// Places the menu in window coordinates, builds it and hands it to a new layer. It returns without
// opening or emitting anything if there is no room, so callers can't assume an open menu
// afterwards.
void DesktopDropdownCore::openMenu()
{
    QWidget *overlayHost = window();
    const QPoint fieldTopLeft = mapTo(overlayHost, QPoint(0, 0));
    const qreal fieldLeft = fieldTopLeft.x();
    const qreal fieldTop = fieldTopLeft.y();
    const qreal fieldWidth = width();
    const qreal fieldHeight = height();
    const qreal overlayWidth = overlayHost->width();
    const qreal overlayHeight = overlayHost->height();
    const qreal bottomInset = 0;

    const int itemHeight = rowHeight();
    const qreal wanted = qMin<qreal>(m_menuMaxHeight, qreal(m_rows.size()) * itemHeight + 8);
    // Room on each side, less a 4 pixel gap to the field and an 8 pixel margin to the window's
    // edge; the 12 for `above` is the two together.
    const qreal below = qMax<qreal>(0, overlayHeight - bottomInset - 8 - fieldTop - fieldHeight - 4);
    const qreal above = qMax<qreal>(0, fieldTop - 12);
    // Opens upwards if the menu doesn't fit below and there is more room above. In a window 600
    // high, with a field 36 high at 500 and 240 wanted, below is 52 and above 488, so the menu
    // takes its full 240 and starts at 256.
    const bool upward = below < wanted && below < above;
    const qreal height = qMin(wanted, upward ? above : below);
    if (height <= 0) {
        return;
    }
    const qreal top = upward ? qMax<qreal>(8, fieldTop - height - 4)
                             : qMin(fieldTop + fieldHeight + 4, overlayHeight - bottomInset - 8 - height);
    // Cuts the menu to the part of the field inside the window: a field 200 wide that starts at
    // -10 gives a menu at 0, 190 wide.
    const qreal left = qBound<qreal>(0, fieldLeft, overlayWidth);
    const qreal menuWidth = qMax<qreal>(0, qMin(overlayWidth, fieldLeft + fieldWidth) - left);
    if (menuWidth <= 0) {
        return;
    }

    auto *layer = new OverlayLayer(this);
    auto *panel = new DropdownMenuPanel(layer);
    panel->setGeometry(QRectF(left, top, menuWidth, height).toRect());

    auto *list = new QScrollArea(panel);
    list->setObjectName(QStringLiteral("desktop-dropdown-list"));
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setWidgetResizable(true);
    list->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    list->viewport()->setAutoFillBackground(false);
    auto *rows = new QWidget(list);
    auto *rowsLayout = new QVBoxLayout(rows);
    // 4 pixels above the first and below the last row, counted from the panel's edge (1 is its border).
    rowsLayout->setContentsMargins(0, 3, 0, 3);
    rowsLayout->setSpacing(0);
    const QFont font = effectiveFont();
    // Entry i must stand for m_rows[i]: setCurrent finds the row to mark by this position, and
    // each row reports the same index when clicked.
    m_menuRows.clear();
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        auto *row = new detail::DropdownMenuRow(int(i), m_rows[i], font, itemHeight, rows);
        connect(row, &detail::DropdownMenuRow::chosen, this, &DesktopDropdownCore::onRowChosen);
        rowsLayout->addWidget(row);
        m_menuRows.append(row);
    }
    // Takes up spare height, so the rows stay together at the top.
    rowsLayout->addStretch(1);
    list->setWidget(rows);
    // setWidget turns the background fill on; the panel's surface shows through instead.
    rows->setAutoFillBackground(false);
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(1, 1, 1, 1);
    panelLayout->addWidget(list);

    layer->addContent(panel);
    layer->setDismissOnEscape(true);
    // The keys reach the layer, not this field; without the filter the arrows and Enter would do
    // nothing in the open menu.
    layer->installEventFilter(this);
    // Both are set before the first setCurrent, which finds the scroll area through m_panel.
    m_layer = layer;
    m_panel = panel;
    // The keyboard starts on the chosen option, else on the first it may choose.
    m_current = -1;
    if (m_selected >= 0 && m_rows[std::size_t(m_selected)].enabled) {
        setCurrent(m_selected);
    } else {
        // From -1 a step of 1 lands on the first enabled row, or leaves -1 if every row is
        // disabled.
        moveCurrent(1);
    }
    connect(layer, &OverlayLayer::dismissed, this, [this, layer] {
        // The comparison keeps a late signal from an earlier layer from clearing the state of a
        // menu opened since.
        if (m_layer == layer) {
            m_layer = nullptr;
            m_panel = nullptr;
            update();
            emit menuOpenChanged(false);
        }
    });
    // The panel's place was worked out for the old window size, so the menu closes instead of
    // moving.
    connect(layer, &OverlayLayer::windowMetricsChanged, this, &DesktopDropdownCore::closeAfterNextFrame);
    update();
    emit menuOpenChanged(true);
}

void DesktopDropdownCore::refreshField()
{
    if (m_selected >= 0) {
        const detail::DropdownRowData &row = m_rows[std::size_t(m_selected)];
        m_text->setText(row.shortLabel.value_or(row.label));
        m_text->setFont(effectiveFont());
        m_text->setColor(AppPalette::color(m_enabled ? AppPalette::textPrimary : AppPalette::textMuted));
        m_text->setMessage(row.label);
        // When the field shows a short form, say "DE" for "Germany", the tooltip is needed even
        // though the text fits.
        m_text->setAlwaysShowTooltip(row.shortLabel.has_value() && *row.shortLabel != row.label);
    } else {
        m_text->setText(m_decoration.hintText);
        if (m_decoration.hintStyle) {
            m_text->setFont(m_decoration.hintStyle->font);
            m_text->setColor(m_decoration.hintStyle->color);
        } else {
            m_text->setFont(defaultFont());
            m_text->setColor(AppPalette::color(AppPalette::textMuted));
        }
        m_text->setMessage(std::nullopt);
        m_text->setAlwaysShowTooltip(false);
    }
    setCursor(m_enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

// Closes from the event loop, not inside the caller's own call. Requests made before the timer
// fires share one close, and with `this` as its context the timer doesn't fire after the field is
// destroyed.
void DesktopDropdownCore::closeAfterNextFrame()
{
    if (m_closeScheduled) {
        return;
    }
    m_closeScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_closeScheduled = false;
        closeMenu();
    });
}

QFont DesktopDropdownCore::effectiveFont() const
{
    return m_font.value_or(defaultFont());
}

// A font set in points has no pixel size of its own, so QFontInfo resolves it. A 12 pixel font
// gives 1.4 * 12 + 16 = 32.8, rounded up to 33, unless m_minItemHeight is larger.
int DesktopDropdownCore::rowHeight() const
{
    const QFont font = effectiveFont();
    qreal size = 14;
    if (font.pixelSize() > 0) {
        size = font.pixelSize();
    } else if (font.pointSizeF() > 0) {
        size = QFontInfo(font).pixelSize();
    }
    return qMax(m_minItemHeight, int(std::ceil(1.4 * size + 16)));
}

void DesktopDropdownCore::onRowChosen(int index)
{
    // Checked against the present rows, because setRowData may have replaced them while the old
    // menu still waits to close.
    if (index < 0 || index >= int(m_rows.size()) || !m_rows[std::size_t(index)].enabled) {
        return;
    }
    // Closing comes first, so whatever chooseIndex sets off, new row data included, doesn't find
    // the menu still open.
    closeMenu();
    chooseIndex(index);
}

} // namespace vesk
