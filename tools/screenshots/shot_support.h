#pragma once
// What every screenshot scene uses: waiting on the event loop, running a task to its end, saving a PNG, and
// the list of scenes. Each scene lives in scenes/<screen>.cpp and registers itself with registerScene.

#include "client/core/state/provider_container.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <vector>

namespace vesk::shots {

void spin(int ms);
bool spinUntil(const std::function<bool()> &condition, int ms = 5000);

// Runs a task to its end on the event loop (a tool, not product code); failures are swallowed.
template<typename T> void await(QCoro::Task<T> task)
{
    bool done = false;
    auto run = [](QCoro::Task<T> inner, bool &finished) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) { }
        finished = true;
    };
    auto runner = run(std::move(task), done);
    spinUntil([&done] { return done; }, 30000);
}

class Shooter {
public:
    explicit Shooter(QString folder);

    // Writes <folder>/<name>.png from the widget as it is drawn now (after a short settle).
    bool save(QWidget &widget, const QString &name);
    bool failed() const { return m_failed; }

private:
    QString m_folder;
    bool m_failed = false;
};

// One run of a scene: the language ("en", "zh", "ar" or "de") and window size in force, and a fresh provider
// container over an empty store folder of its own with the locale already stored.
struct SceneContext {
    Shooter &shooter;
    QString language;
    QSize size;
    std::shared_ptr<ProviderContainer> container;
    QString dataFolder;

    // "<base>-<language>-<width>x<height>", the file name every scene uses.
    QString name(const QString &base) const;
};

struct Scene {
    QString name;
    std::function<void(SceneContext &)> run;
};

// Adds a scene; scenes run in name order, in English and Chinese at both window sizes and in Arabic and German
// at 1280x720.
bool registerScene(QString name, std::function<void(SceneContext &)> run);
std::vector<Scene> &scenes();

} // namespace vesk::shots
