#pragma once

#include "client/core/async/generation.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <vector>

namespace vesk {

// One page route: its path, how its page is built (without arguments) and, optionally, the question asked
// before the page is left (true lets the router leave; `page` is the page being left, or null).
struct RouteDefinition {
    QString path;
    std::function<QWidget *()> build;
    std::function<QCoro::Task<bool>(QWidget *page)> onExit;
};

// The app's router: every page under one shell route, addressed by path. Going to a location replaces the
// current page; a location that matches no route shows the router's error page. Event-loop thread only.
class AppRouter : public QObject {
    Q_OBJECT
public:
    explicit AppRouter(std::vector<RouteDefinition> routes, const QString &initialLocation = QStringLiteral("/"));

    // The path of a location: the part before any query or fragment; "/" for an empty one.
    static QString pathOf(const QString &location);

    const std::vector<RouteDefinition> &routes() const { return m_routes; }
    // The current location as last gone to (with its query).
    QString location() const { return m_location; }
    // The matched location of the current page: its path without query.
    QString path() const { return pathOf(m_location); }
    // The route of the current location, or null on the error page.
    const RouteDefinition *currentRoute() const;
    const RouteDefinition *routeFor(const QString &path) const;

    // The page shown for the current location (set by the outlet that shows it).
    QWidget *currentPage() const { return m_page; }
    void setCurrentPage(QWidget *page) { m_page = page; }

    // Goes to `location`: when it leaves the current route and that route has an exit hook, asks it first and
    // stays on a false answer (or a failing hook). Yields whether the location was taken. A later go that
    // starts while an earlier one waits for its hook supersedes it. Never fails.
    QCoro::Task<bool> go(QString location);
    // go() for callers that do not wait (slots, tray actions).
    void navigate(const QString &location);

Q_SIGNALS:
    // The location changed; `pathChanged` tells whether the page changes too (not only the query).
    void locationChanged(const QString &location, bool pathChanged);

private:
    std::vector<RouteDefinition> m_routes;
    QString m_location;
    QPointer<QWidget> m_page;
    Generation m_navigation;
};

} // namespace vesk
