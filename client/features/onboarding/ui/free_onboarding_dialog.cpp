/*
 * Builds the first-use offer as a card, opens it in a dialog layer and waits as a coroutine until
 * that layer closes. The three buttons write into a shared answer and dismiss the layer; the
 * coroutine then returns whatever was written. A close by other means leaves the answer empty.
 */
#include "client/features/onboarding/ui/free_onboarding_dialog.h"

#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_theme.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace vesk {

namespace {

QLabel *line(const QString &text)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 13px;"));
    return label;
}

// The key becomes the object name, by which the button can be found. The width expands so that the
// stacked choices are equally wide.
QPushButton *choice(const QString &key, const QString &text, const QString &variant)
{
    auto *button = new QPushButton(text);
    button->setObjectName(key);
    button->setProperty("variant", variant);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(38);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

} // namespace

QCoro::Task<std::optional<FreeOnboardingAction>> showFreeOnboarding(QWidget *context, OnboardingTranslate translate)
{
    // Nothing has been built at this point, so the early return leaves no widgets behind. The
    // caller sees the same result as for a dismissed dialog.
    if (!context || !translate) {
        co_return std::nullopt;
    }
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("free-onboarding-dialog"));
    auto *outer = new QVBoxLayout(card);
    outer->setContentsMargins(6, 10, 6, 10); // clear of the rounded corners
    // On a small window the content scrolls; the card never grows past the window.
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(22, 18, 22, 14);
    column->setSpacing(12);

    auto *icon = new QLabel;
    icon->setAlignment(Qt::AlignHCenter);
    icon->setPixmap(AppIcons::pixmap(QStringLiteral("gift"), QColor::fromRgba(0xFF3B82F6), 40, card->devicePixelRatioF()));
    column->addWidget(icon);
    // `translate` takes the Chinese text first, the reverse of vesk::tr(). The texts are read
    // once, while the card is built.
    auto *title = new QLabel(translate(QStringLiteral("从免费节点开始"), QStringLiteral("Start with free nodes")));
    title->setObjectName(QStringLiteral("free-onboarding-title"));
    title->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("color: #E8EDF5;"));
    column->addWidget(title);
    column->addWidget(line(translate(QStringLiteral("导入免费订阅，直接连接真连接延迟最低的可用节点。"),
        QStringLiteral("Import free subscriptions and connect directly to the available node with the lowest "
                       "connection latency."))));
    column->addWidget(line(translate(QStringLiteral("过期订阅会先更新并检测；连接验证失败时，依次尝试下一个可用节点。"),
        QStringLiteral("Stale subscriptions are updated and tested first. If connection verification fails, the "
                       "next available node is tried."))));
    column->addSpacing(8);
    auto *free = choice(QStringLiteral("free-onboarding-free"),
        translate(QStringLiteral("获取免费节点"), QStringLiteral("Get free nodes")), QStringLiteral("filled"));
    auto *own = choice(QStringLiteral("free-onboarding-own"),
        translate(QStringLiteral("我有订阅"), QStringLiteral("I have a subscription")), QStringLiteral("outlined"));
    auto *later = choice(QStringLiteral("free-onboarding-later"),
        translate(QStringLiteral("稍后再说"), QStringLiteral("Maybe later")), QStringLiteral("outlined"));
    column->addWidget(free);
    column->addWidget(own);
    column->addWidget(later);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    const int height = std::max(240, int(context->window()->height() * 0.85));
    // The card takes its content's height up to 85% of the window's, with 240 as the least limit.
    // The 448 is the 460 px width less the 6 px margins on both sides. Content of 400 px in a
    // window 600 high gives min(510, 422) = 422; in one 400 high it gives 340 and scrolls.
    card->setFixedHeight(std::min(height, column->totalHeightForWidth(448) + 22));
    QPointer<OverlayLayer> layer = openDialogLayer(context, card, QSize(460, height));
    // Shared with the button handlers, so the value does not depend on the coroutine's frame being
    // alive when one of them runs.
    auto answer = std::make_shared<std::optional<FreeOnboardingAction>>();
    const auto choose = [answer, layer](FreeOnboardingAction action) {
        // The answer is written before the dismissal, since closing the layer is what lets the
        // coroutine go on and read it. The guarded pointer covers a layer that is already gone.
        return [answer, layer, action] {
            *answer = action;
            if (layer) {
                layer->dismiss();
            }
        };
    };
    QObject::connect(free, &QPushButton::clicked, layer, choose(FreeOnboardingAction::free));
    QObject::connect(own, &QPushButton::clicked, layer, choose(FreeOnboardingAction::own));
    QObject::connect(later, &QPushButton::clicked, layer, choose(FreeOnboardingAction::later));
    // The first suspension: a QCoro task runs at once up to here, so the dialog is already open
    // when the call returns. FreeOnboardingGate relies on this when it marks the offer as made
    // before awaiting the answer.
    co_await layerClosed(layer.data());
    co_return *answer;
}

} // namespace vesk
