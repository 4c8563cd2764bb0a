#include "client/app/router/router_outlet.h"

#include "client/app/router/app_router.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QVBoxLayout>

namespace vesk {

std::pair<qreal, qreal> sequentialFadeOpacities(qreal progress)
{
    const qreal t = std::clamp(progress, 0.0, 1.0);
    static const QEasingCurve easeIn(QEasingCurve::InCubic);
    static const QEasingCurve easeOut(QEasingCurve::OutCubic);
    const qreal leaving = t < 0.5 ? 1.0 - easeIn.valueForProgress(t / 0.5) : 0.0;
    const qreal entering = t <= 0.5 ? 0.0 : easeOut.valueForProgress((t - 0.5) / 0.5);
    return { leaving, entering };
}

RouterOutlet::RouterOutlet(std::shared_ptr<AppRouter> router, QWidget *parent)
    : QWidget(parent)
    , m_router(std::move(router))
{
    setObjectName(QStringLiteral("router-outlet"));
    m_fade.setDuration(kTransitionMs);
    m_fade.setStartValue(0.0);
    m_fade.setEndValue(1.0);
    connect(&m_fade, &QVariantAnimation::valueChanged, this,
        [this](const QVariant &value) { applyProgress(value.toReal()); });
    connect(&m_fade, &QVariantAnimation::finished, this, [this] { applyProgress(1.0); });
    connect(m_router.get(), &AppRouter::locationChanged, this, [this](const QString &, bool pathChanged) {
        if (pathChanged) {
            showLocation(true);
        }
    });
    showLocation(false);
}

void RouterOutlet::place(QWidget *page)
{
    page->setParent(this);
    page->setGeometry(rect());
}

void RouterOutlet::showLocation(bool animate)
{
    // A change that is still running ends first: its old page goes, its new page is the one being left.
    finishChange();

    const QString location = m_router->location();
    const RouteDefinition *route = m_router->routeFor(AppRouter::pathOf(location));
    QWidget *page = route && route->build ? route->build() : new RouteErrorPage(location);
    place(page);

    m_leaving = m_current;
    m_current = page;
    m_router->setCurrentPage(page);
    if (!animate || !m_leaving) {
        if (m_leaving) {
            m_leaving->deleteLater();
            m_leaving = nullptr;
        }
        // An outlet not on screen yet (the root view while it is being built) shows the page together with
        // itself. Shown now, the page would take the style sheet at once and again at every parent the root
        // view is put into on its way to the window (a visible part of the start).
        if (isVisible()) {
            page->show();
        }
        return;
    }
    page->setGraphicsEffect(new QGraphicsOpacityEffect);
    m_leaving->setGraphicsEffect(new QGraphicsOpacityEffect);
    applyProgress(0.0);
    m_fade.start();
}

void RouterOutlet::applyProgress(qreal progress)
{
    const auto [leaving, entering] = sequentialFadeOpacities(progress);
    if (m_leaving) {
        if (leaving <= 0.0) {
            m_leaving->hide();
            m_leaving->deleteLater();
            m_leaving = nullptr;
        } else if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_leaving->graphicsEffect())) {
            effect->setOpacity(leaving);
        }
    }
    if (m_current) {
        if (entering <= 0.0) {
            m_current->hide();
        } else {
            m_current->show();
            if (progress >= 1.0) {
                // The finished page draws without an effect.
                m_current->setGraphicsEffect(nullptr);
            } else if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_current->graphicsEffect())) {
                effect->setOpacity(entering);
            }
        }
    }
}

void RouterOutlet::finishChange()
{
    if (m_fade.state() == QAbstractAnimation::Running) {
        m_fade.stop();
    }
    if (m_leaving || (m_current && m_current->graphicsEffect())) {
        applyProgress(1.0);
    }
}

void RouterOutlet::resizeEvent(QResizeEvent *event)
{
    for (QWidget *page : { m_current.data(), m_leaving.data() }) {
        if (page) {
            page->setGeometry(rect());
        }
    }
    QWidget::resizeEvent(event);
}

RouteErrorPage::RouteErrorPage(const QString &location, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("route-error-page"));
    setAutoFillBackground(true);
    auto *label = new QLabel(QStringLiteral("Page not found: %1").arg(location));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(AppTheme::dark().textStyle(TextRole::bodyLarge).font);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label);
}

} // namespace vesk
