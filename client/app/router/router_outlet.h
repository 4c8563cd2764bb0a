#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <memory>
#include <utility>

namespace vesk {

class AppRouter;

// The opacities of the page being replaced and of the new page at `progress` (0 to 1) of a page change: the
// old one fades out over the first half (ease-in cubic), the new one fades in over the second half (ease-out
// cubic), so the two are never seen at the same time.
std::pair<qreal, qreal> sequentialFadeOpacities(qreal progress);

// The shell's page area: shows the router's current page and changes pages with the sequential fade of
// 220 ms. The router's error page stands for a location that matches no route. GUI thread only.
class RouterOutlet : public QWidget {
    Q_OBJECT
public:
    explicit RouterOutlet(std::shared_ptr<AppRouter> router, QWidget *parent = nullptr);

    QWidget *currentPage() const { return m_current; }
    // The page that is fading out during a change (null otherwise).
    QWidget *leavingPage() const { return m_leaving; }
    bool isChanging() const { return m_fade.state() == QAbstractAnimation::Running; }
    // Ends a running change at once (screenshots; a page change that the caller does not want to watch).
    void finishChange();

    static constexpr int kTransitionMs = 220;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showLocation(bool animate);
    void applyProgress(qreal progress);
    void place(QWidget *page);

    std::shared_ptr<AppRouter> m_router;
    QPointer<QWidget> m_current;
    QPointer<QWidget> m_leaving;
    QVariantAnimation m_fade;
};

// The router's page for a location that matches no route.
class RouteErrorPage : public QWidget {
    Q_OBJECT
public:
    explicit RouteErrorPage(const QString &location, QWidget *parent = nullptr);
};

} // namespace vesk
