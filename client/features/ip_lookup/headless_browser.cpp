#include "client/features/ip_lookup/headless_browser.h"

#include "client/core/async/next_signal.h"
#include "client/core/errors/app_exception.h"

#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

namespace {

// The browser reads commands from descriptor 3 and writes answers to descriptor 4; both are the child's
// end of one socket pair.
constexpr int kBrowserReadFd = 3;
constexpr int kBrowserWriteFd = 4;

QCoro::Task<> waitForEnd(QProcess *process, std::chrono::milliseconds timeout)
{
    if (process->state() == QProcess::NotRunning) {
        co_return;
    }
    auto wait = nextSignal(process, &QProcess::finished, timeout);
    co_await std::move(wait);
}

} // namespace

std::optional<QString> SystemBrowserLocator::executable() const
{
    for (const QString &name : { u"chromium"_s, u"chromium-browser"_s }) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) {
            return found;
        }
    }
    return std::nullopt;
}

QCoro::Task<std::unique_ptr<HeadlessBrowser>> HeadlessBrowser::launch(
    QString executable, QStringList arguments, QString home, std::chrono::milliseconds timeout)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw AppException(u"Unable to create the browser's DevTools pipe"_s);
    }
    const int ours = pair[0];
    const int theirs = pair[1];

    std::unique_ptr<HeadlessBrowser> browser(new HeadlessBrowser);
    browser->m_process = new QProcess(browser.get());
    QProcess *process = browser->m_process;
    process->setProgram(executable);
    arguments << u"--remote-debugging-pipe"_s;
    process->setArguments(arguments);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home);
    environment.insert(u"XDG_CONFIG_HOME"_s, home);
    environment.insert(u"XDG_CACHE_HOME"_s, home);
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(home);
    process->setChildProcessModifier([theirs] {
        // After fork, before exec: only async-signal-safe calls. Move the end above 3 and 4 first so that
        // placing it cannot clobber itself; dup2 clears close-on-exec on the copies.
        const int high = ::fcntl(theirs, F_DUPFD, 10);
        if (high < 0 || ::dup2(high, kBrowserReadFd) < 0 || ::dup2(high, kBrowserWriteFd) < 0) {
            ::_exit(127);
        }
        ::close(high);
        ::setpgid(0, 0);
    });
    browser->m_devTools = new DevToolsPipe(ours, browser.get());
    process->start();
    ::close(theirs);

    const bool started = process->state() != QProcess::NotRunning;
    std::exception_ptr failure;
    if (!started) {
        failure = std::make_exception_ptr(AppException(u"Unable to start the headless browser"_s));
    } else {
        browser->m_group = process->processId();
        try {
            auto version = browser->m_devTools->call("Browser.getVersion", Json::object(), {}, timeout);
            const std::optional<Json> answer = co_await std::move(version);
            if (!answer) {
                throw AppException(u"The headless browser did not start"_s);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        auto dispose = browser->dispose(std::chrono::milliseconds(0));
        co_await std::move(dispose);
        std::rethrow_exception(failure);
    }
    co_return browser;
}

HeadlessBrowser::~HeadlessBrowser()
{
    killGroup();
}

void HeadlessBrowser::killGroup()
{
    // The group is the browser's own (set before exec); its helpers share it.
    if (m_group > 0) {
        ::kill(pid_t(-m_group), SIGKILL);
    }
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
    }
}

QCoro::Task<> HeadlessBrowser::dispose(std::chrono::milliseconds timeout)
{
    QProcess *process = m_process;
    if (timeout.count() > 0 && !m_devTools->isClosed() && process->state() != QProcess::NotRunning) {
        m_devTools->send("Browser.close", Json::object());
        auto graceful = waitForEnd(process, timeout);
        co_await std::move(graceful);
    }
    killGroup();
    auto killed = waitForEnd(process, std::chrono::seconds(2));
    co_await std::move(killed);
    m_group = 0;
}

} // namespace vesk::ip_lookup
