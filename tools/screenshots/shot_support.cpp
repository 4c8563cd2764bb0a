#include "tools/screenshots/shot_support.h"

#include "client/features/dashboard/map/world_map_canvas.h"

#include <QDir>

#include <algorithm>
#include <cstdio>

namespace vesk::shots {

namespace {

// One turn of the event loop as the app's own loop takes it. The scenes run without exec(), and processEvents()
// alone leaves the widgets a view gave to deleteLater() alive, still drawn under the ones that replaced them.
void turn()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        turn();
    }
}

bool spinUntil(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        turn();
    }
    return true;
}

Shooter::Shooter(QString folder)
    : m_folder(std::move(folder))
{ }

bool Shooter::save(QWidget &widget, const QString &name)
{
    // Past the sidebar's 200 ms fill fades.
    spin(300);
    // A shown world map draws its land once a pool thread has rendered it, later on a busy machine.
    spinUntil([&widget] {
        const QList<WorldMapCanvas *> maps = widget.findChildren<WorldMapCanvas *>();
        return std::all_of(
            maps.begin(), maps.end(), [](const WorldMapCanvas *map) { return !map->isVisible() || map->landReady(); });
    });
    const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    m_failed = m_failed || !ok;
    return ok;
}

QString SceneContext::name(const QString &base) const
{
    return QStringLiteral("%1-%2-%3x%4").arg(base, language).arg(size.width()).arg(size.height());
}

std::vector<Scene> &scenes()
{
    static std::vector<Scene> all;
    return all;
}

bool registerScene(QString name, std::function<void(SceneContext &)> run)
{
    scenes().push_back({ std::move(name), std::move(run) });
    return true;
}

} // namespace vesk::shots
