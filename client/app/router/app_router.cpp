/*
 * Keeps the current location and decides whether a move to another one may happen. A move takes a
 * navigation token, asks the exit hook of the route being left if the path changes, then stores
 * the location and announces it by signal. Pages are not built or swapped here; the page handed to
 * the hook is set from outside.
 */
#include "client/app/router/app_router.h"

namespace vesk {

AppRouter::AppRouter(std::vector<RouteDefinition> routes, const QString &initialLocation)
    : m_routes(std::move(routes))
    // The desktop's start route is "/", which opens the dashboard.
    , m_location(pathOf(initialLocation) == QLatin1String("/") ? QStringLiteral("/home") : initialLocation)
{
    setObjectName(QStringLiteral("app-router"));
}

QString AppRouter::pathOf(const QString &location)
{
    // The smaller index wins, whichever mark comes first: "/nodes?a=1#b" has '?' at 6 and '#' at
    // 10, so the path is "/nodes".
    qsizetype end = location.size();
    for (const QChar stop : { QLatin1Char('?'), QLatin1Char('#') }) {
        const qsizetype at = location.indexOf(stop);
        if (at >= 0 && at < end) {
            end = at;
        }
    }
    const QString path = location.left(end);
    return path.isEmpty() ? QStringLiteral("/") : path;
}

const RouteDefinition *AppRouter::routeFor(const QString &path) const
{
    for (const RouteDefinition &route : m_routes) {
        if (route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

const RouteDefinition *AppRouter::currentRoute() const
{
    return routeFor(path());
}

QCoro::Task<bool> AppRouter::go(QString location)
{
    // The router may be destroyed while the hook is awaited, so self is tested before any member
    // is used again.
    QPointer<AppRouter> self(this);
    // Taken even when only the query changes, so that any later go() outdates one still waiting
    // for its hook.
    const Generation::Token token = m_navigation.next();
    const QString fromPath = path();
    const QString toPath = pathOf(location);
    const bool pathChanged = fromPath != toPath;

    if (pathChanged) {
        const RouteDefinition *current = currentRoute();
        if (current && current->onExit) {
            // A copy in the coroutine's own frame keeps the hook alive during the wait, even if
            // the router and its routes go away.
            std::function<QCoro::Task<bool>(QWidget *)> hook = current->onExit;
            QWidget *page = m_page;
            bool mayLeave = false;
            try {
                mayLeave = co_await hook(page);
            } catch (...) {
                // A failing question keeps the page: nothing unsaved is dropped on an error.
                mayLeave = false;
            }
            if (!self || !m_navigation.isCurrent(token) || !mayLeave) {
                co_return false;
            }
        }
    }
    // Going to the current location counts as taken but emits no signal.
    if (location == m_location) {
        co_return true;
    }
    m_location = location;
    Q_EMIT locationChanged(m_location, pathChanged);
    co_return true;
}

void AppRouter::navigate(const QString &location)
{
    // go() never fails, so the dropped task needs no guard.
    go(location);
}

} // namespace vesk
