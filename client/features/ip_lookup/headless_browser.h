#pragma once

#include "client/features/ip_lookup/devtools_pipe.h"
#include "client/features/nodes/testing/node_ip_lookups.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace vesk::ip_lookup {

// Where the headless browser is. Tests point it at a browser of their own with arguments of their own
// (for example trusting their test certificate).
class HeadlessBrowserLocator {
public:
    virtual ~HeadlessBrowserLocator() = default;
    // The browser executable, or none when no browser is installed.
    virtual std::optional<QString> executable() const = 0;
    // Further command-line arguments.
    virtual QStringList extraArguments() const { return {}; }
};

// The system's browser: Chromium on the search path; on Windows Microsoft Edge, Google Chrome or Chromium
// where their installers put them, then their App Paths entries, then the search path.
class SystemBrowserLocator final : public HeadlessBrowserLocator {
public:
    std::optional<QString> executable() const override;
};

namespace detail {

// One started browser process with the DevTools pipe handed to it, and every process it starts: a process
// group on POSIX systems, a kill-on-close job object on Windows. Event-loop thread only.
class BrowserProcess : public QObject {
    Q_OBJECT
public:
    // Starts `executable` with `arguments` (the pipe switch included) and `home` as its working folder (and,
    // on POSIX systems, its home and config folders); `pipe` receives our end of the DevTools pipe, made a
    // child of `pipeParent`. AppException when the pipe or the process cannot be made; nothing is left
    // running then.
    static std::unique_ptr<BrowserProcess> start(const QString &executable, const QStringList &arguments,
        const QString &home, DevToolsPipe *&pipe, QObject *pipeParent);
    ~BrowserProcess() override = default;

    virtual bool isRunning() const = 0;
    // Ends the browser and every process it started, at once.
    virtual void killTree() = 0;

Q_SIGNALS:
    // The browser process itself ended.
    void finished();
};

} // namespace detail

// One headless browser process driven over its DevTools pipe, with all of its processes ended together.
// Event-loop thread only; dispose() before destroying it.
class HeadlessBrowser final : public QObject {
    Q_OBJECT
public:
    // Starts `executable` with `arguments` (the DevTools pipe is added) and `home` as its working folder, and
    // waits at most `timeout` until the pipe answers. AppException or TimeoutError; nothing of the browser is
    // left running then. When `cut` (may be null) is cut, the browser is killed at once, which closes its pipe.
    static QCoro::Task<std::unique_ptr<HeadlessBrowser>> launch(QString executable, QStringList arguments, QString home,
        std::chrono::milliseconds timeout, std::shared_ptr<NodeIPLookupCut> cut = {});
    ~HeadlessBrowser() override;

    DevToolsPipe &devTools() { return *m_devTools; }

    // Asks the browser to close and waits at most `timeout` for it, then kills what is left. Never fails.
    QCoro::Task<> dispose(std::chrono::milliseconds timeout);

private:
    HeadlessBrowser() = default;

    std::unique_ptr<detail::BrowserProcess> m_process;
    DevToolsPipe *m_devTools = nullptr;
};

} // namespace vesk::ip_lookup
