#pragma once

#include "client/core/diagnostics/connection_log.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/platform/runner_link.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "engine/in_memory_messenger.h"
#include "tests/client/ui/window/fake_window_manager.h"
#include "tests/support/run_task.h"
#include "tests/support/settle_app_work.h"

#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace vesk::test {

// N.B. the scope is a class of each test file's own (an unnamed namespace): GCC 12 at -O2 files the waits'
// coroutine frames under the section group of a shared inline constructor, the linker keeps that group
// from one file only, and the other files' references to those frames then point into nothing.
namespace {

// What the app's views and services stand on: a local store in a temporary folder with the app's four boxes
// open, a runner link with nobody on the far end, a fresh provider container, and a fake main window
// installed. Undone at the end.
class AppScope {
public:
    AppScope()
    {
        m_store = std::make_shared<BoxStore>(m_dir.path());
        for (const char *name : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
            runTask(m_store->openBox(QString::fromLatin1(name)));
        }
        setLocalStore(m_store);
        installMainWindow(manager, displays);
        container = std::make_shared<ProviderContainer>();
        // Views that follow the core's state reach the runner link; nothing answers on its far end.
        container->overrideWith(runnerMessengerProvider, borrowMessenger(m_messenger.appEnd()));
    }

    ~AppScope()
    {
        if (!container->isDisposed()) {
            container->dispose();
        }
        settleAppWork();
        if (!m_store->isClosed()) {
            try {
                runTask(m_store->close());
            } catch (...) { }
        }
        settleAppWork();
        setLocalStore(nullptr);
        installMainWindow(nullptr, nullptr);
    }

    AppStorage &storage() { return *container->read(appStorageProvider); }
    // The runner's end of the link the container's runnerMessengerProvider reaches.
    BinaryMessenger &runnerEnd() { return m_messenger.hostEnd(); }
    BoxStore &store() { return *m_store; }

    std::shared_ptr<FakeWindowManager> manager = std::make_shared<FakeWindowManager>();
    std::shared_ptr<FakeDisplayGeometry> displays = std::make_shared<FakeDisplayGeometry>();
    std::shared_ptr<ProviderContainer> container;

private:
    QTemporaryDir m_dir;
    std::shared_ptr<BoxStore> m_store;
    InMemoryMessenger m_messenger;
};

// The lines the process's diagnostic log records from now on, as "[LEVEL] [category] message" (without the
// time). A marker line finds the start, so the log's memory limit cannot shift it.
class LogCapture {
public:
    LogCapture()
        : m_marker(QStringLiteral("test marker ") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        ConnectionLog::instance().record(QStringLiteral("INFO"), QStringLiteral("test"), m_marker);
    }

    QStringList lines() const
    {
        const QStringList entries = ConnectionLog::instance().entries();
        qsizetype start = -1;
        for (qsizetype i = entries.size() - 1; i >= 0; --i) {
            if (entries.at(i).endsWith(m_marker)) {
                start = i;
                break;
            }
        }
        QStringList result;
        for (qsizetype i = start + 1; start >= 0 && i < entries.size(); ++i) {
            const QString &line = entries.at(i);
            result << line.mid(line.indexOf(QLatin1Char(' ')) + 1);
        }
        return result;
    }

    QStringList matching(const QString &fragment) const { return lines().filter(fragment); }

private:
    QString m_marker;
};

} // namespace

} // namespace vesk::test
