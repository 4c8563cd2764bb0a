#pragma once

#include "client/features/ip_lookup/devtools_pipe.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace vesk::ip_lookup {

// Where the headless browser is. Tests point it at the installed browser with arguments of their own
// (for example trusting their test certificate).
class HeadlessBrowserLocator {
public:
    virtual ~HeadlessBrowserLocator() = default;
    // The browser executable, or none when no browser is installed.
    virtual std::optional<QString> executable() const = 0;
    // Further command-line arguments.
    virtual QStringList extraArguments() const { return {}; }
};

// The system's Chromium, found on the search path.
class SystemBrowserLocator final : public HeadlessBrowserLocator {
public:
    std::optional<QString> executable() const override;
};

// One headless browser process driven over its DevTools pipe, in its own process group so that all of
// its processes can be ended together. Event-loop thread only; dispose() before destroying it.
class HeadlessBrowser final : public QObject {
    Q_OBJECT
public:
    // Starts `executable` with `arguments` (the DevTools pipe is added) and `home` as its home and config
    // folders, and waits at most `timeout` until the pipe answers. AppException or TimeoutError; nothing of
    // the browser is left running then.
    static QCoro::Task<std::unique_ptr<HeadlessBrowser>> launch(
        QString executable, QStringList arguments, QString home, std::chrono::milliseconds timeout);
    ~HeadlessBrowser() override;

    DevToolsPipe &devTools() { return *m_devTools; }

    // Asks the browser to close and waits at most `timeout` for it, then kills what is left. Never fails.
    QCoro::Task<> dispose(std::chrono::milliseconds timeout);

private:
    HeadlessBrowser() = default;
    void killGroup();

    QProcess *m_process = nullptr;
    DevToolsPipe *m_devTools = nullptr;
    qint64 m_group = 0;
};

} // namespace vesk::ip_lookup
