/*
 * Shows the promotions of the current language as clickable cards, or a spinner, a reload button
 * or an empty notice in their place. Showing the page or changing its language leads to
 * followLanguage(), which puts up the cached list at once and starts refresh(); its result goes
 * through render(), which picks the state from m_list and m_error. Each refresh takes a number
 * from m_requests, and only the newest may change the page. A click on a card ends in open(),
 * which checks the link before handing it to the opener.
 */
#include "client/features/promotions/ui/promotion_screen.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/features/promotions/promotion_repository.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/toolbar/desktop_toolbar.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

namespace vesk {

const Provider<PromotionLinkOpener> promotionLinkOpenerProvider { "promotionLinkOpener", [](ProviderContainer &) {
    return std::make_shared<PromotionLinkOpener>(
        PromotionLinkOpener { [](const QUrl &url) { return QDesktopServices::openUrl(url); } });
} };

namespace {

// Page numbers of m_states. Their order must match the order in which the constructor adds the
// pages, or render() shows the wrong one.
enum StateIndex { kLoading, kReload, kEmpty, kList };

// One offer: icon, name and link mark in a row, the description below; the whole card is the link.
class PromotionCard : public QWidget {
public:
    PromotionCard(const Promotion &promotion, std::function<void()> onClick, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the card when the pointer enters or leaves; paintEvent() reads
        // underMouse() and would otherwise show an outdated shade.
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::StrongFocus);
        setProperty("focusRingRadius", 12);
        setAccessibleName(promotion.name);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(0);
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        auto *icon = new QLabel;
        icon->setPixmap(AppIcons::pixmap(QStringLiteral("gift"), QColor::fromRgba(0xFF3B82F6), 28, devicePixelRatioF()));
        icon->setFixedSize(28, 28);
        row->addWidget(icon, 0, Qt::AlignTop);
        auto *name = new QLabel(promotion.name);
        m_texts.push_back(name);
        name->setObjectName(QStringLiteral("promotion-name"));
        // Texts from the network are shown as they are, never as markup.
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        name->setStyleSheet(QStringLiteral("color: #E8EDF5; font-size: 13px; font-weight: 600;"));
        name->setMinimumHeight(28);
        row->addWidget(name, 1);
        auto *link = new QLabel;
        link->setPixmap(
            AppIcons::pixmap(QStringLiteral("external-link"), QColor::fromRgba(0xFF78839A), 14, devicePixelRatioF()));
        row->addWidget(link, 0, Qt::AlignVCenter);
        column->addLayout(row);
        if (!promotion.description.isEmpty()) {
            column->addSpacing(12);
            auto *description = new QLabel;
            m_texts.push_back(description);
            description->setObjectName(QStringLiteral("promotion-description"));
            // Rich text is used for the line height. The description is escaped first, so "<b>A &
            // B" becomes "&lt;b&gt;A &amp; B" and is shown letter for letter.
            description->setTextFormat(Qt::RichText);
            description->setText(QStringLiteral("<div style=\"line-height: 160%;\">")
                + promotion.description.toHtmlEscaped() + QStringLiteral("</div>"));
            description->setWordWrap(true);
            description->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
            column->addWidget(description);
        }
        // Lets mouse events pass through the labels, so the card itself sees press and release
        // wherever it is hit. It must come after the layouts are joined, as the labels of the
        // inner row become the card's children only then.
        for (QLabel *label : findChildren<QLabel *>()) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        alignTexts();
    }

protected:
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LayoutDirectionChange) {
            alignTexts();
        }
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool hovered = underMouse();
        painter.setPen(QPen(QColor(255, 255, 255, 20), 1));
        // Pressed wins over hovered: the white fill has an alpha of 22 while pressed, 14 under the
        // pointer and 8 at rest.
        painter.setBrush(QColor(255, 255, 255, m_pressed ? 22 : hovered ? 14 : 8));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton) {
            m_pressed = true;
            update();
        }
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A click needs a left press that began on this card and a left release inside it;
        // pressing, dragging off and letting go opens nothing. The release of any button clears
        // the press.
        const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
        m_pressed = false;
        update();
        if (click && m_onClick) {
            m_onClick();
        }
    }

    // Enter or Space opens the offer, as a click does.
    void keyPressEvent(QKeyEvent *event) override
    {
        const int key = event->key();
        // Auto-repeat is left out, so holding Enter opens the offer once and not again and again.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && !event->isAutoRepeat()
            && m_onClick) {
            event->accept();
            m_onClick();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    // Name and description start at the page's reading side, beside the icon, also when they read left to right
    // (an offer named in English on a right-to-left page).
    void alignTexts()
    {
        // Qt swaps left and right for right-to-left content unless AlignAbsolute is set; without
        // it the side chosen here could be turned round again.
        const Qt::Alignment side
            = Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
        for (QLabel *label : m_texts) {
            label->setAlignment(side | Qt::AlignVCenter);
        }
    }

    // Borrowed pointers: the labels belong to the card as its children and go with it.
    std::vector<QLabel *> m_texts;
    std::function<void()> m_onClick;
    bool m_pressed = false;
};

QWidget *centred(QWidget *content)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(content, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}

} // namespace

// Builds the four state pages and shows the first state, but requests nothing. Loading starts when
// the page is first shown, so a page never opened causes no request.
PromotionScreen::PromotionScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_repository(container.read(promotionRepositoryProvider))
    , m_opener(container.read(promotionLinkOpenerProvider))
    , m_toolbar(new DesktopToolbar(QString()))
    , m_states(new QStackedWidget)
    , m_reload(new QPushButton)
    , m_empty(new QLabel)
    , m_cards(new QWidget)
    , m_cardColumn(new QVBoxLayout(m_cards))
{
    setObjectName(QStringLiteral("page-promotion"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    column->addWidget(m_states, 1);

    auto *spinner = new BusyIndicator;
    spinner->setObjectName(QStringLiteral("promotion-loading"));
    m_states->addWidget(centred(spinner));

    m_reload->setObjectName(QStringLiteral("promotion-reload"));
    m_reload->setFlat(true);
    m_reload->setProperty("variant", QStringLiteral("text"));
    m_reload->setCursor(Qt::PointingHandCursor);
    m_reload->setIcon(AppIcons::icon(QStringLiteral("refresh-cw"), QColor::fromRgba(0xFF60A5FA)));
    m_reload->setStyleSheet(QStringLiteral("QPushButton { color: #60A5FA; border: none; padding: 8px 14px; }"));
    connect(m_reload, &QPushButton::clicked, this, [this] { QCoro::connect(retry(), this, [] {}); });
    m_states->addWidget(centred(m_reload));

    m_empty->setObjectName(QStringLiteral("promotion-empty"));
    m_empty->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 13px;"));
    m_states->addWidget(centred(m_empty));

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("promotion-list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    m_cards->setObjectName(QStringLiteral("promotion-cards"));
    m_cardColumn->setContentsMargins(16, 16, 16, 16);
    m_cardColumn->setSpacing(12);
    scroll->setWidget(m_cards);
    m_states->addWidget(scroll);

    retranslate();
    render();
}

// Being shown again in the same language does not reload, since followLanguage() returns early
// then.
void PromotionScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    followLanguage();
}

void PromotionScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        // A hidden page changes only its fixed texts; the list in the new language is fetched when
        // the page is next shown.
        if (isVisible()) {
            followLanguage();
        }
    }
}

void PromotionScreen::followLanguage()
{
    const QString language = AppI18n::normalize(DesktopLocaleScope::of(this));
    if (m_language == language) {
        return;
    }
    // Set before refresh(), which reads the language from here.
    m_language = language;
    // Replaces the list of the old language even when there is no cache for the new one. Going
    // from "en" to "zh" shows the cached "zh" cards at once or, without any, the spinner, but not
    // the "en" cards.
    m_list = m_repository->readCached(language);
    m_error = false;
    render();
    QCoro::connect(refresh(), this, [] {});
}

// Loads the list for the current language and applies it if the page still wants it. A failure
// keeps the list on show, so m_error becomes visible only when there is no list at all.
QCoro::Task<> PromotionScreen::refresh()
{
    // Example: request 1 loads "en", the language changes and request 2 loads "zh". If 1 ends
    // last, m_requests is 2, and its list is dropped instead of covering the newer one.
    const quint64 request = ++m_requests;
    const QString language = m_language.value_or(QStringLiteral("en"));
    QPointer<PromotionScreen> self(this);
    // Holds the repository through the wait, as the page and its own pointer may go meanwhile.
    std::shared_ptr<PromotionRepository> repository = m_repository;
    std::optional<PromotionList> list;
    try {
        auto task = repository->refresh(language);
        list = co_await std::move(task);
    } catch (...) {
    }
    if (!self || self->m_requests != request) {
        co_return; // the page is gone, or a newer request owns it now
    }
    if (list) {
        m_list = std::move(list);
        m_error = false;
    } else {
        m_error = true;
    }
    render();
}

QCoro::Task<> PromotionScreen::retry()
{
    // The reload button shows only when there is no list, so clearing the error before render()
    // brings back the spinner for the new attempt.
    m_error = false;
    render();
    auto task = refresh();
    co_await std::move(task);
}

void PromotionScreen::open(int index)
{
    // Cards pass a position and not a link, so the position is checked against the list as it is
    // now.
    if (!m_list || index < 0 || index >= int(m_list->size())) {
        return;
    }
    // Only web addresses leave the app: a promotion's link must not start a program or open a local file.
    const QUrl url(m_list->at(std::size_t(index)).url, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    bool opened = false;
    if (url.isValid() && (scheme == QStringLiteral("http") || scheme == QStringLiteral("https"))
        && !url.host().isEmpty()) {
        try {
            opened = m_opener && m_opener->open && m_opener->open(url);
        } catch (...) {
            ConnectionLog::instance().record(QStringLiteral("ERROR"), QStringLiteral("application"),
                QStringLiteral("Opening a promotion failed: ") + errorText(std::current_exception()));
            return;
        }
    }
    // No message for a hidden page, where nobody would see it.
    if (!opened && isVisible()) {
        showSnackBar(this, vesk::tr(this, QStringLiteral("Unable to open link"), QStringLiteral("无法打开链接")));
    }
}

// Picks the state in this order: no list gives the spinner or the reload button, an empty list the
// notice, and anything else the cards. For a filled list the cards are made anew each time, as
// their texts and positions may have changed.
void PromotionScreen::render()
{
    if (!m_list) {
        m_states->setCurrentIndex(m_error ? kReload : kLoading);
        return;
    }
    if (m_list->empty()) {
        m_states->setCurrentIndex(kEmpty);
        return;
    }
    // takeAt() hands the layout item over to the caller but not the widget in it, so both are
    // deleted here. The stretch at the end is an item without a widget.
    while (QLayoutItem *item = m_cardColumn->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Out of the tree at once (the click that led here may come from an old card).
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    QPointer<PromotionScreen> self(this);
    for (int index = 0; index < int(m_list->size()); ++index) {
        auto *card = new PromotionCard(m_list->at(std::size_t(index)), [self, index] {
            if (self) {
                self->open(index);
            }
        });
        card->setObjectName(QStringLiteral("promotion-card-%1").arg(index));
        m_cardColumn->addWidget(card);
    }
    // Takes up the spare height, so a few cards stay at the top instead of being spread over the
    // page. The loop above removes it with the cards, so there is one at a time.
    m_cardColumn->addStretch(1);
    m_states->setCurrentIndex(kList);
}

// Sets only the page's own texts; the cards get theirs from the list, which is loaded per
// language.
void PromotionScreen::retranslate()
{
    m_toolbar->setTitle(vesk::tr(this, QStringLiteral("Promotions"), QStringLiteral("推广")));
    m_reload->setText(vesk::tr(this, QStringLiteral("Reload"), QStringLiteral("重新加载")));
    m_empty->setText(vesk::tr(this, QStringLiteral("No promotions yet"), QStringLiteral("暂无推广内容")));
}

} // namespace vesk
