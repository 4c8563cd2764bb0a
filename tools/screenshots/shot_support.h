#pragma once
// What every screenshot scene uses: waiting on the event loop, running a task to its end, saving a PNG, the
// list of scenes and the stage they run on. Each scene lives in scenes/<screen>.cpp and registers itself with
// registerScene. The screenshot tool and the widget tests that take the scenes as fixtures both run them here.

#include "client/core/state/provider_container.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/secure_storage.h"
#include "engine/in_memory_messenger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vesk {
class QuorvelApp;
}

namespace vesk::shots {

// The credential store of a scene: in memory, so scenes never reach the system's keychain; a scene may fill it.
class MemoryCredentials final : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto found = values.find(key);
        co_return found == values.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        values[key] = value;
        co_return;
    }

    std::map<QString, QString> values;
};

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

// Where a scene's shots go. The tool's shooter writes each as a PNG; a test's looks at the widget instead.
class Shooter {
public:
    // `settleMs`: how long each shot waits for the window to settle before it is taken (past the sidebar's 200 ms
    // fill fades by default; a shooter that only measures needs no finished fades).
    explicit Shooter(QString folder, int settleMs = 300);
    virtual ~Shooter() = default;

    // Lets the widget settle (fades, a map's land), then takes it as it is drawn now.
    bool save(QWidget &widget, const QString &name);
    bool failed() const { return m_failed; }

protected:
    // Writes <folder>/<name>.png.
    virtual bool take(QWidget &widget, const QString &name);

private:
    QString m_folder;
    int m_settleMs;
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

// The app's window at the scene's size, shown on `route` with the page change finished.
void openAt(QuorvelApp &app, const SceneContext &context, const QString &route);

// Waits until the free-subscription catalog the scene's dialog asked for has answered (here its host is
// nowhere), so that a shot shows the answer and not the loading note a busy machine would still show.
void awaitFreeCatalog(const SceneContext &context);

struct Scene {
    QString name;
    std::function<void(SceneContext &)> run;
};

// Adds a scene. The tool runs them in name order, in English and Chinese at both window sizes and in Arabic
// and German at the window the app opens on a 1280x720 screen.
bool registerScene(QString name, std::function<void(SceneContext &)> run);
// Every registered scene, in name order.
std::vector<Scene> &scenes();

// The look the scenes are drawn with: the theme with the bundled fonts of `assetFolder` (the product's
// data/assets), and the pointer away from every window (at the screen's corner it would hover the title bar's
// first button, the close button of a right-to-left window). Once per program, after the application is made.
void prepareSceneLook(const QString &assetFolder);

// What every scene stands on, one per program, on the UI thread: the local store in a folder of its own with
// the app's boxes open, fixture settings that keep the scenes off the internet, the makers' free-subscription
// key as a fixture whose host is nowhere, and a runner link nobody answers. Undone when it goes.
class SceneStage {
public:
    SceneStage();
    ~SceneStage();
    SceneStage(const SceneStage &) = delete;
    SceneStage &operator=(const SceneStage &) = delete;

    // Runs `scene` in `language` at `size`, with a fresh provider container over an empty data folder, an
    // in-memory credential store and the locale stored, and disposes the container afterwards.
    void run(const Scene &scene, Shooter &shooter, const QString &language, QSize size);

private:
    QTemporaryDir m_storeFolder;
    std::shared_ptr<BoxStore> m_store;
    InMemoryMessenger m_runner;
};

} // namespace vesk::shots
