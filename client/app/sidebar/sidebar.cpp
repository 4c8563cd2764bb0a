#include "client/app/sidebar/sidebar.h"

#include "client/core/i18n/app_i18n.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/sharing/ui/network_sharing_footer.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk {

using namespace std::chrono_literals;

namespace {

// Ten items, four section titles and the free-import entry fit the 672 pixels the sidebar has in the window the
// app opens on a 1280x720 screen, in every language.
constexpr int kItemHeight = 30;
constexpr int kIconSize = 16;

std::function<QString(const QWidget *)> byKey(const QString &key)
{
    return [key](const QWidget *context) { return trKey(context, key); };
}

// These three keys are read in the process's active language (the same as the scope's while the app runs).
std::function<QString(const QWidget *)> byAppKey(const QString &key)
{
    return [key](const QWidget *) { return AppI18n::t(key, AppI18n::activeLanguage()); };
}

std::function<QString(const QWidget *)> byPair(const QString &en, const QString &zh)
{
    return [en, zh](const QWidget *context) { return vesk::tr(context, en, zh); };
}

// Enter, Return and Space press a control that has the keyboard focus, as they press a button.
bool isPressKey(const QKeyEvent *event)
{
    return !event->isAutoRepeat()
        && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space);
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// A navigation section's title in the section-title style.
class SectionTitle : public QLabel {
public:
    explicit SectionTitle(std::function<QString(const QWidget *)> title)
        : m_title(std::move(title))
    {
        const TextStyle style = AppTheme::dark().textStyle(TextRole::sectionTitle);
        setFont(style.font);
        setTextColor(this, style.color);
        setSideMargins(this, 10, kTop, 0, kBottom);
        keepHeight();
        retranslate();
    }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
            retranslate();
        } else if (event->type() == QEvent::FontChange) {
            keepHeight();
        }
        QLabel::changeEvent(event);
    }

private:
    static constexpr int kTop = 10;
    static constexpr int kBottom = 4;

    void retranslate() { setText(m_title(this)); }
    // One line of the title's own face in every language: a script drawn from a face with taller lines (Thai,
    // Devanagari, Chinese) keeps its small letters in the same band instead of pushing the list down. Their
    // ink stays inside the title, in the room of its margins.
    void keepHeight() { setFixedHeight(kTop + QFontMetrics(font()).height() + kBottom); }

    std::function<QString(const QWidget *)> m_title;
};

// The status card's headline: large bold type that wraps at spaces and, in the narrow column, takes the
// largest size (18 down to 13 pixels) at which every word fits on a line.
class FittedHeadline : public QLabel {
public:
    FittedHeadline()
    {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
        setTextColor(this, AppPalette::color(AppPalette::textPrimary));
        setFont(fontOf(kLargest));
        // A word set smaller keeps the line's height: "Online" and "Disconnected" leave the rows under them in place.
        setText(QStringLiteral("X"));
        setMinimumHeight(heightForWidth(1000));
        setText(QString());
    }

    void setHeadline(const QString &text)
    {
        setText(text);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    static constexpr int kLargest = 18;
    static constexpr int kSmallest = 13;

    static QFont fontOf(int size) { return AppTheme::makeFont(AppTheme::fontFamilies(), size, QFont::Bold); }

    void fit()
    {
        const int available = contentsRect().width();
        if (available <= 0) {
            return;
        }
        int size = kLargest;
        for (; size > kSmallest; --size) {
            const QFontMetrics metrics(fontOf(size));
            bool fits = true;
            for (const QString &word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                // Chinese text may break between any two characters, so only other words must fit whole.
                const bool breakable
                    = std::any_of(word.begin(), word.end(), [](QChar c) { return c.script() == QChar::Script_Han; });
                if (!breakable && metrics.horizontalAdvance(word) > available) {
                    fits = false;
                    break;
                }
            }
            if (fits) {
                break;
            }
        }
        if (font().pixelSize() != size) {
            setFont(fontOf(size));
        }
    }
};

// A small drawn glyph (the node-group marker and the clock of the status card).
class GlyphView : public QWidget {
public:
    GlyphView(AppGlyph glyph, QColor color, int size)
        : m_glyph(glyph)
        , m_color(std::move(color))
    {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintAppGlyph(painter, m_glyph, QRectF(rect()), m_color);
    }

private:
    AppGlyph m_glyph;
    QColor m_color;
};

// The pulsing items draw themselves once into `face` and show it at the pulse's opacity: painting them anew at
// every animation frame kept an idle window busy. True when `face` was (re)made for `widget`'s size in device
// pixels, transparent and waiting to be drawn (also when `stale` says its drawing no longer holds).
bool renewFace(QPixmap &face, const QWidget &widget, bool stale)
{
    const qreal ratio = widget.devicePixelRatioF();
    const QSize pixels = widget.size() * ratio;
    if (!stale && !face.isNull() && face.size() == pixels) {
        return false;
    }
    face = QPixmap(pixels);
    face.setDevicePixelRatio(ratio);
    face.fill(Qt::transparent);
    return true;
}

// Shows a pulsing item's drawing at `opacity`.
void showFace(QWidget &widget, const QPixmap &face, qreal opacity)
{
    QPainter painter(&widget);
    painter.setOpacity(opacity);
    painter.drawPixmap(0, 0, face);
}

// A text in at most two lines of `width`: in `font`, stepping down by up to `steps` pixels where a long word or
// phrase needs it (German, Arabic), and only then the second line cut with an ellipsis (`cut`).
struct TwoLines {
    QFont font;
    QStringList lines;
    bool cut = false;
};

TwoLines twoLines(const QString &text, const QFont &font, int width, Qt::LayoutDirection direction, int steps = 2)
{
    TwoLines result;
    const int largest = font.pixelSize() > 0 ? font.pixelSize() : 12;
    for (int size = largest; size >= std::max(1, largest - steps); --size) {
        result.font = font;
        result.font.setPixelSize(size);
        QTextLayout layout(text, result.font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(direction);
        layout.setTextOption(option);
        result.lines.clear();
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(1, width));
            result.lines << text.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        if (result.lines.size() <= 2) {
            return result;
        }
    }
    // Still more than two lines at the smallest size: the rest after the first line, cut to one line.
    const QString first = result.lines.front();
    const QString rest = text.mid(text.indexOf(first) + first.size()).trimmed();
    result.lines = { first, QFontMetrics(result.font).elidedText(rest, Qt::ElideRight, std::max(1, width)) };
    result.cut = true;
    return result;
}

} // namespace

const QList<NavSection> &sidebarSections()
{
    static const QList<NavSection> sections {
        { byKey(QStringLiteral("section.common")),
            {
                { QStringLiteral("/home"), byKey(QStringLiteral("nav.dashboard")), AppGlyph::home },
                { QStringLiteral("/nodes"), byAppKey(QStringLiteral("nav.nodes")), AppGlyph::nodes },
                { QStringLiteral("/policy"), byKey(QStringLiteral("nav.policy")), AppGlyph::policy },
                { QStringLiteral("/node-groups"), byKey(QStringLiteral("nav.nodeGroups")), AppGlyph::nodeGroups },
            } },
        { byKey(QStringLiteral("section.advanced")),
            {
                { QStringLiteral("/process-rules"), byKey(QStringLiteral("nav.processRules")), AppGlyph::processRules },
                { QStringLiteral("/connections"), byKey(QStringLiteral("nav.connections")), AppGlyph::connections },
            } },
        { byKey(QStringLiteral("section.monitor")),
            {
                { QStringLiteral("/traffic"), byKey(QStringLiteral("nav.traffic")), AppGlyph::traffic },
            } },
        { byKey(QStringLiteral("section.app")),
            {
                { QStringLiteral("/deployment"), byPair(QStringLiteral("Deployment"), QStringLiteral("部署")),
                    AppGlyph::deployment },
                { QStringLiteral("/promotion"), byAppKey(QStringLiteral("nav.promo")), AppGlyph::promotion },
                { QStringLiteral("/settings"), byAppKey(QStringLiteral("nav.profile")), AppGlyph::settings },
            } },
    };
    return sections;
}

// --- pulsing dot -------------------------------------------------------------------------------------------

SidebarPulsingDot::SidebarPulsingDot(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(12, 12);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_pulse.setStartValue(1.0);
    m_pulse.setKeyValueAt(0.5, 0.4);
    m_pulse.setEndValue(1.0);
    m_pulse.setDuration(3600);
    m_pulse.setLoopCount(-1);
    connect(&m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_opacity = value.toReal();
        update();
    });
}

void SidebarPulsingDot::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void SidebarPulsingDot::showEvent(QShowEvent *event)
{
    m_pulse.start();
    QWidget::showEvent(event);
}

void SidebarPulsingDot::hideEvent(QHideEvent *event)
{
    m_pulse.stop();
    QWidget::hideEvent(event);
}

void SidebarPulsingDot::paintEvent(QPaintEvent *)
{
    // Drawn once per colour and size: a gradient painted at a new opacity each frame would also fill Qt's
    // gradient cache with a colour table per frame.
    if (renewFace(m_face, *this, m_faceColor != m_color)) {
        m_faceColor = m_color;
        QPainter face(&m_face);
        face.setRenderHint(QPainter::Antialiasing);
        const QPointF center = QRectF(rect()).center();
        QRadialGradient glow(center, width() / 2.0);
        QColor inner = m_color;
        inner.setAlphaF(0.45f);
        QColor outer = m_color;
        outer.setAlpha(0);
        glow.setColorAt(0.4, inner);
        glow.setColorAt(1.0, outer);
        face.setPen(Qt::NoPen);
        face.setBrush(glow);
        face.drawEllipse(center, width() / 2.0, height() / 2.0);
        face.setBrush(m_color);
        face.drawEllipse(center, 3.5, 3.5);
    }
    showFace(*this, m_face, m_opacity);
}

// --- status card -------------------------------------------------------------------------------------------

SidebarStatusCard::SidebarStatusCard(
    std::shared_ptr<DashboardVmNotifier> vm, std::shared_ptr<ConnectionTicker> ticker, QWidget *parent)
    : QWidget(parent)
    , m_vm(std::move(vm))
    , m_ticker(std::move(ticker))
    , m_dot(new SidebarPulsingDot)
    , m_label(new OverflowTooltipText)
    , m_headline(new FittedHeadline)
    , m_sourceRow(new QWidget)
    , m_flag(new CountryFlag(QString(), 16))
    , m_groupMark(new GlyphView(AppGlyph::nodeGroups, AppPalette::color(AppPalette::accentLight), 16))
    , m_sourceName(new OverflowTooltipText)
    , m_durationRow(new QWidget)
    , m_clock(new GlyphView(AppGlyph::clock, AppPalette::color(AppPalette::textSecondary), 12))
    , m_lastLine(new QLabel)
{
    setObjectName(QStringLiteral("sidebar-home-card"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setProperty("focusRingRadius", 10);
    const AppTheme theme = AppTheme::dark();

    m_label->setObjectName(QStringLiteral("sidebar-status-label"));
    m_label->setFont(theme.textStyle(TextRole::smallLabel).font);
    m_sourceName->setFont(theme.textStyle(TextRole::itemText).font);
    m_sourceName->setColor(AppPalette::color(AppPalette::textPrimary));
    // One line, cut with an ellipsis and told whole in its tooltip: the card keeps one height in every state.
    m_lastLine->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal));
    setTextColor(m_lastLine, AppPalette::color(AppPalette::textSecondary));
    m_lastLine->setWordWrap(true);
    m_lastLine->setAlignment(Qt::AlignLeading | Qt::AlignTop);

    auto *statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(3);
    statusRow->addWidget(m_dot, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_label, 1);

    m_sourceRow->setObjectName(QStringLiteral("sidebar-connected-node"));
    auto *sourceLayout = new QHBoxLayout(m_sourceRow);
    sourceLayout->setContentsMargins(0, 0, 0, 0);
    sourceLayout->setSpacing(6);
    sourceLayout->addWidget(m_flag, 0, Qt::AlignVCenter);
    sourceLayout->addWidget(m_groupMark, 0, Qt::AlignVCenter);
    sourceLayout->addWidget(m_sourceName, 1);

    m_durationRow->setObjectName(QStringLiteral("sidebar-connected-duration"));
    auto *last = new QHBoxLayout(m_durationRow);
    last->setContentsMargins(0, 0, 0, 0);
    last->setSpacing(5);
    last->addWidget(m_clock, 0, Qt::AlignTop);
    last->addWidget(m_lastLine, 1);

    auto *column = new QVBoxLayout(this);
    // Narrow side margins: the status label ("Connected · Secure", "Verbunden · Sicher") fits whole.
    column->setContentsMargins(6, 11, 6, 12);
    column->setSpacing(5);
    column->addLayout(statusRow);
    column->addWidget(m_headline);
    column->addWidget(m_sourceRow);
    column->addWidget(m_durationRow);

    // Every child lets the pointer through to the card, which is one tap target.
    for (QWidget *child : findChildren<QWidget *>()) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    if (m_vm) {
        connect(m_vm.get(), &Notifier::changed, this, &SidebarStatusCard::rebuild);
    }
    if (m_ticker) {
        connect(m_ticker.get(), &Notifier::changed, this, &SidebarStatusCard::rebuild);
    }
    rebuild();
}

QString SidebarStatusCard::statusLabel(const QWidget *context, MihomoStatus status)
{
    switch (status) {
    case MihomoStatus::disconnected:
        return vesk::tr(context, QStringLiteral("Disconnected"), QStringLiteral("未连接"));
    case MihomoStatus::connecting:
        return vesk::tr(context, QStringLiteral("Connecting..."), QStringLiteral("正在连接..."));
    case MihomoStatus::connected:
        return vesk::tr(context, QStringLiteral("Connected · Secure"), QStringLiteral("已连接 · 安全"));
    case MihomoStatus::recovering:
        return vesk::tr(
            context, QStringLiteral("Connection interrupted, recovering"), QStringLiteral("连接异常，恢复中"));
    case MihomoStatus::disconnecting:
        return vesk::tr(context, QStringLiteral("Disconnecting..."), QStringLiteral("断开中..."));
    case MihomoStatus::error:
        return vesk::tr(context, QStringLiteral("Error"), QStringLiteral("错误"));
    }
    return {};
}

QColor SidebarStatusCard::statusColor(MihomoStatus status)
{
    switch (status) {
    case MihomoStatus::connected:
        return AppPalette::color(AppPalette::accentLight);
    case MihomoStatus::error:
        return AppPalette::color(AppPalette::error);
    default:
        return AppPalette::color(AppPalette::textMuted);
    }
}

QString SidebarStatusCard::statusText() const
{
    return m_label->text();
}

QString SidebarStatusCard::headline() const
{
    return m_headline->text();
}

QString SidebarStatusCard::lastLine() const
{
    return m_lastLine->text();
}

QFont SidebarStatusCard::lastLineFont() const
{
    return m_lastLine->font();
}

void SidebarStatusCard::rebuild()
{
    const DashboardVm state = m_vm ? m_vm->value() : DashboardVm {};
    const bool nodeGroupCurrent = state.group.has_value();
    m_status = state.status;
    const bool connected = state.status == MihomoStatus::connected;
    const QColor color = statusColor(state.status);
    const QString label = statusLabel(this, state.status);

    m_dot->setColor(color);
    m_label->setText(label);
    m_label->setColor(color);
    static_cast<FittedHeadline *>(m_headline)
        ->setHeadline(connected ? vesk::tr(this, QStringLiteral("Online"), QStringLiteral("在线")) : label);

    const bool showSource = connected && !state.sourceName.isEmpty();
    m_sourceRow->setVisible(showSource);
    // Filled also while hidden: the card keeps the room the row takes once connected.
    m_flag->setVisible(!nodeGroupCurrent);
    m_groupMark->setVisible(nodeGroupCurrent);
    if (!nodeGroupCurrent) {
        m_flag->setCountryCode(state.country);
    }
    m_sourceName->setText(state.sourceName);

    m_clock->setVisible(connected);
    const QString lastLine
        = connected ? formatDuration(state.connectedDuration) : trKey(this, QStringLiteral("home.connectHint"));
    m_lastLine->setFont(AppTheme::makeFont(
        AppTheme::monoWrites(lastLine) ? AppTheme::monoFamilies() : AppTheme::fontFamilies(), 10, QFont::Normal));
    m_lastLine->setText(lastLine);
    keepHeight();
    update();
}

void SidebarStatusCard::keepHeight()
{
    const QMargins margins = layout()->contentsMargins();
    const int inner = std::max(1, width() - margins.left() - margins.right());
    const int spacing = static_cast<QBoxLayout *>(layout())->spacing();
    const QString hint = trKey(this, QStringLiteral("home.connectHint"));
    const QFont hintFont = AppTheme::makeFont(
        AppTheme::monoWrites(hint) ? AppTheme::monoFamilies() : AppTheme::fontFamilies(), 10, QFont::Normal);
    const int hintHeight
        = QFontMetrics(hintFont).boundingRect(QRect(0, 0, inner, 100000), Qt::TextWordWrap, hint).height();
    const int durationHeight
        = std::max(12, QFontMetrics(AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal)).lineSpacing());
    // The source row once connected: one line of the name beside the 16-pixel flag or group mark, one height for
    // every name, flag and globe.
    const int source = std::max(16, QFontMetrics(m_sourceName->font()).lineSpacing());
    m_sourceRow->setFixedHeight(source);
    // Connected, the source row and the duration; otherwise the hint: the card is as tall as the taller, so that
    // choosing, connecting and disconnecting a node leave the navigation where it is.
    const int tail = std::max(hintHeight, source + spacing + durationHeight);
    int rowHeight = tail;
    if (m_status == MihomoStatus::connected) {
        rowHeight = std::max(durationHeight, tail - (m_sourceRow->isHidden() ? 0 : source + spacing));
    }
    m_durationRow->setFixedHeight(rowHeight);
}

void SidebarStatusCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    keepHeight();
}

void SidebarStatusCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_status == MihomoStatus::connected) {
        QLinearGradient fill(box.topLeft(), box.bottomRight());
        fill.setColorAt(0, AppPalette::withOpacity(AppPalette::accent, 0.18));
        fill.setColorAt(1, AppPalette::withOpacity(AppPalette::accent, 0.04));
        painter.setBrush(fill);
        painter.setPen(QPen(AppPalette::color(AppPalette::accentBorder), 1));
    } else {
        painter.setBrush(AppPalette::color(AppPalette::raised));
        painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    }
    painter.drawRoundedRect(box, 10, 10);
}

void SidebarStatusCard::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT clicked();
    }
    QWidget::mouseReleaseEvent(event);
}

void SidebarStatusCard::keyPressEvent(QKeyEvent *event)
{
    if (isPressKey(event)) {
        event->accept();
        Q_EMIT clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SidebarStatusCard::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

void SidebarStatusCard::showEvent(QShowEvent *event)
{
    rebuild();
    QWidget::showEvent(event);
}

void SidebarStatusCard::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
}

// --- navigation item ---------------------------------------------------------------------------------------

SidebarNavItem::SidebarNavItem(NavEntry entry, QWidget *parent)
    : QWidget(parent)
    , m_entry(std::move(entry))
{
    setObjectName(QStringLiteral("sidebar-nav-") + m_entry.route.mid(1));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setProperty("focusRingRadius", 8);
    setFixedHeight(kItemHeight);
    setAttribute(Qt::WA_Hover);
    m_fade.setDuration(200);
    connect(&m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_activeAmount = value.toReal();
        update();
    });
    retranslate();
}

void SidebarNavItem::setActive(bool active)
{
    if (m_active == active) {
        return;
    }
    m_active = active;
    updateTooltip();
    m_fade.stop();
    m_fade.setStartValue(m_activeAmount);
    m_fade.setEndValue(active ? 1.0 : 0.0);
    m_fade.start();
    update();
}

void SidebarNavItem::retranslate()
{
    m_label = m_entry.label(this);
    setAccessibleName(m_label);
    updateTooltip();
    update();
}

int SidebarNavItem::textWidth() const
{
    return width() - (10 + kIconSize + 9) - 8;
}

QFont SidebarNavItem::labelFont() const
{
    QFont font = AppTheme::dark().textStyle(TextRole::itemText).font;
    font.setWeight(m_active ? QFont::DemiBold : QFont::Normal);
    // Long words (German, for one) step down a size or two before anything else.
    for (int size = font.pixelSize(); size > 10; --size) {
        if (QFontMetrics(font).horizontalAdvance(m_label) <= textWidth()) {
            break;
        }
        font.setPixelSize(size - 1);
    }
    return font;
}

QStringList SidebarNavItem::labelLines() const
{
    const QFont font = labelFont();
    if (QFontMetrics(font).horizontalAdvance(m_label) <= textWidth()) {
        return { m_label };
    }
    // Still too long at the smallest size (Russian, for one): two lines fit the item's height.
    return twoLines(m_label, font, textWidth(), layoutDirection(), 0).lines;
}

bool SidebarNavItem::labelFits() const
{
    const QFont font = labelFont();
    return QFontMetrics(font).horizontalAdvance(m_label) <= textWidth()
        || !twoLines(m_label, font, textWidth(), layoutDirection(), 0).cut;
}

void SidebarNavItem::updateTooltip()
{
    // A label still too long at the smallest size is cut; the tooltip shows it whole.
    setToolTip(labelFits() ? QString() : m_label);
}

void SidebarNavItem::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateTooltip();
}

void SidebarNavItem::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void SidebarNavItem::keyPressEvent(QKeyEvent *event)
{
    if (isPressKey(event)) {
        event->accept();
        Q_EMIT clicked(m_entry.route);
        return;
    }
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        event->accept();
        focusNextPrevChild(event->key() == Qt::Key_Down);
        return;
    }
    QWidget::keyPressEvent(event);
}

void SidebarNavItem::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void SidebarNavItem::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void SidebarNavItem::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT clicked(m_entry.route);
    }
    QWidget::mouseReleaseEvent(event);
}

void SidebarNavItem::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    if (m_hovered && !m_active) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppPalette::color(AppPalette::fillHover));
        painter.drawRoundedRect(box, 8, 8);
    }
    if (m_activeAmount > 0) {
        painter.setPen(Qt::NoPen);
        painter.setOpacity(m_activeAmount);
        painter.setBrush(AppPalette::color(AppPalette::accentTint));
        painter.drawRoundedRect(box, 8, 8);
        painter.setOpacity(1);
    }
    const QColor color
        = m_active ? AppPalette::color(AppPalette::accentLight) : AppPalette::color(AppPalette::textSecondary);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const qreal iconX = rtl ? width() - 10 - kIconSize : 10;
    paintAppGlyph(painter, m_entry.icon, QRectF(iconX, (height() - kIconSize) / 2.0, kIconSize, kIconSize), color);

    const QFont font = labelFont();
    painter.setFont(font);
    painter.setPen(color);
    const QStringList lines = labelLines();
    const int lineHeight = QFontMetrics(font).lineSpacing();
    qreal top = (height() - lineHeight * lines.size()) / 2.0;
    for (const QString &line : lines) {
        const QRectF textBox
            = rtl ? QRectF(8, top, textWidth(), lineHeight) : QRectF(10 + kIconSize + 9, top, textWidth(), lineHeight);
        painter.drawText(textBox, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), line);
        top += lineHeight;
    }
}

// --- free-import entry -------------------------------------------------------------------------------------

SidebarFreeImportItem::SidebarFreeImportItem(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("sidebar-free-import-prompt"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setProperty("focusRingRadius", 8);
    setFont(AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Bold));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_pulse.setStartValue(0.0);
    m_pulse.setKeyValueAt(0.5, 1.0);
    m_pulse.setEndValue(0.0);
    m_pulse.setDuration(3600);
    m_pulse.setLoopCount(-1);
    connect(&m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_opacity = 0.72 + 0.28 * value.toReal();
        update();
    });
    m_text = vesk::tr(this, QStringLiteral("Import free subscription"), QStringLiteral("导入免费订阅地址"));
}

int SidebarFreeImportItem::heightForWidth(int width) const
{
    const TwoLines text = twoLines(m_text, font(), width - 20, layoutDirection());
    return int(std::max<qsizetype>(1, text.lines.size())) * QFontMetrics(text.font).lineSpacing() + 16;
}

QSize SidebarFreeImportItem::sizeHint() const
{
    return { Sidebar::kWidth - 16, heightForWidth(Sidebar::kWidth - 16) };
}

QStringList SidebarFreeImportItem::shownLines() const
{
    return twoLines(m_text, font(), width() - 20, layoutDirection()).lines;
}

void SidebarFreeImportItem::paintEvent(QPaintEvent *)
{
    // Drawn once per size, text, font and direction (changeEvent drops the drawing when one of the last three
    // changes): its wrapped text is laid out once, not at every frame while the library is empty.
    if (renewFace(m_face, *this, false)) {
        QPainter face(&m_face);
        face.setLayoutDirection(layoutDirection()); // a painter on the widget itself would take it from there
        face.setRenderHint(QPainter::Antialiasing);
        face.setPen(Qt::NoPen);
        face.setBrush(AppPalette::color(AppPalette::accentTint));
        face.drawRoundedRect(QRectF(rect()), 8, 8);
        face.setPen(AppPalette::color(AppPalette::accentLight));
        const QRect textBox = rect().adjusted(10, 8, -10, -8);
        const TwoLines text = twoLines(m_text, font(), textBox.width(), layoutDirection());
        face.setFont(text.font);
        const int lineHeight = QFontMetrics(text.font).lineSpacing();
        int top = textBox.top() + (textBox.height() - lineHeight * int(text.lines.size())) / 2;
        // Each line starts at the reading side: the left, or the right right to left.
        const Qt::Alignment start
            = Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
        for (const QString &line : text.lines) {
            face.drawText(QRect(textBox.left(), top, textBox.width(), lineHeight), int(start | Qt::AlignVCenter), line);
            top += lineHeight;
        }
    }
    showFace(*this, m_face, m_opacity);
}

void SidebarFreeImportItem::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit importRequested();
    }
    QWidget::mouseReleaseEvent(event);
}

void SidebarFreeImportItem::keyPressEvent(QKeyEvent *event)
{
    if (isPressKey(event)) {
        event->accept();
        emit importRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SidebarFreeImportItem::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        m_text = vesk::tr(this, QStringLiteral("Import free subscription"), QStringLiteral("导入免费订阅地址"));
        m_face = QPixmap();
        updateGeometry();
        update();
    } else if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        m_face = QPixmap();
        update();
    }
    QWidget::changeEvent(event);
}

void SidebarFreeImportItem::showEvent(QShowEvent *event)
{
    m_pulse.start();
    QWidget::showEvent(event);
}

void SidebarFreeImportItem::hideEvent(QHideEvent *event)
{
    m_pulse.stop();
    QWidget::hideEvent(event);
}

// --- sidebar -----------------------------------------------------------------------------------------------

Sidebar::Sidebar(ProviderContainer &container, const QString &location, QWidget *parent)
    : QWidget(parent)
    , m_nodes(container.read(nodesProvider))
    , m_subscriptions(container.read(subscriptionsProvider))
    , m_card(new SidebarStatusCard(container.read(dashboardVmProvider), container.read(connectionTickerProvider)))
    , m_freeImport(new SidebarFreeImportItem)
{
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(kWidth);
    // The free-import entry opens the import dialog on its free tab; the dialog runs on its own.
    QPointer<ProviderContainer> scope(&container);
    connect(m_freeImport, &SidebarFreeImportItem::importRequested, this, [this, scope] {
        if (!scope) {
            return;
        }
        ImportSubscriptionDialog::Navigation navigation { [this](const QString &location) {
            emit navigationRequested(location);
        } };
        QCoro::connect(showImportSubscriptionDialog(*scope, this, true, true, std::move(navigation)), this, [] {});
    });

    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("sidebar-nav-list"));
    auto *items = new QVBoxLayout(list);
    items->setContentsMargins(8, 0, 8, 8);
    items->setSpacing(2);
    for (const NavSection &section : sidebarSections()) {
        items->addWidget(new SectionTitle(section.title));
        for (const NavEntry &entry : section.entries) {
            auto *item = new SidebarNavItem(entry);
            connect(item, &SidebarNavItem::clicked, this, &Sidebar::navigationRequested);
            m_items.append(item);
            items->addWidget(item);
        }
    }
    items->addSpacing(6);
    items->addWidget(m_freeImport);
    items->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sidebar-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    // The column's own fill shows through the list.
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);

    auto *column = new QVBoxLayout(this);
    setSideMargins(column, this, 0, 0, 1, 0); // the edge line on the trailing side stays clear
    column->setSpacing(0);
    auto *cardBox = new QVBoxLayout;
    cardBox->setContentsMargins(8, 10, 8, 4);
    cardBox->addWidget(m_card);
    column->addLayout(cardBox);
    column->addWidget(scroll, 1);
    auto *sharing = new network_sharing::NetworkSharingFooter(container);
    column->addWidget(sharing);
    connect(sharing, &network_sharing::NetworkSharingFooter::settingsRequested, this,
        [this] { Q_EMIT navigationRequested(QStringLiteral("/settings")); });

    connect(m_card, &SidebarStatusCard::clicked, this, [this] { Q_EMIT navigationRequested(QStringLiteral("/home")); });
    connect(m_nodes.get(), &Notifier::changed, this, &Sidebar::updateFreeImport);
    connect(m_subscriptions.get(), &Notifier::changed, this, &Sidebar::updateFreeImport);
    updateFreeImport();
    setLocation(location);
}

void Sidebar::setLocation(const QString &location)
{
    m_location = location;
    for (SidebarNavItem *item : std::as_const(m_items)) {
        item->setActive(item->route() == location);
    }
}

void Sidebar::updateFreeImport()
{
    // Hidden while the node list loads or failed: only a known-empty library invites the free import, and only
    // in a build that can deliver free subscriptions.
    const bool nodesKnownEmpty = m_nodes->state().hasData() && m_nodes->nodes().empty();
    m_freeImport->setVisible(
        nodesKnownEmpty && m_subscriptions->subscriptions().empty() && freeSubscriptionsAvailable());
}

void Sidebar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::sidebarFill));
    const int edge = layoutDirection() == Qt::RightToLeft ? 0 : width() - 1;
    painter.fillRect(QRect(edge, 0, 1, height()), AppPalette::color(AppPalette::hairline));
}

} // namespace vesk
