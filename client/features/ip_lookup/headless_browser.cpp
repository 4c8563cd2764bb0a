/*
 * Runs one browser process and drives it over its DevTools pipe. launch() starts the process, ties
 * it to the cut and hands the browser out only after a first command was answered; a failure in
 * that exchange goes through dispose() before it is thrown on. dispose() asks for a close when
 * given time, then kills the process tree; the destructor kills it too, but does not wait for the
 * end.
 */
#include "client/features/ip_lookup/headless_browser.h"

#include "client/core/async/next_signal.h"
#include "client/core/errors/app_exception.h"

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

namespace {

QCoro::Task<> waitForEnd(detail::BrowserProcess *process, std::chrono::milliseconds timeout)
{
    // A process that has already ended does not emit finished again, so waiting for it would use
    // up the whole timeout.
    if (!process->isRunning()) {
        co_return;
    }
    auto wait = nextSignal(process, &detail::BrowserProcess::finished, timeout);
    co_await std::move(wait);
}

} // namespace

QCoro::Task<std::unique_ptr<HeadlessBrowser>> HeadlessBrowser::launch(QString executable, QStringList arguments,
    QString home, std::chrono::milliseconds timeout, std::shared_ptr<NodeIPLookupCut> cut)
{
    std::unique_ptr<HeadlessBrowser> browser(new HeadlessBrowser);
    arguments << u"--remote-debugging-pipe"_s;
    browser->m_process = detail::BrowserProcess::start(executable, arguments, home, browser->m_devTools, browser.get());
    detail::BrowserProcess *process = browser->m_process.get();
    if (cut) {
        QObject::connect(cut.get(), &NodeIPLookupCut::cutShort, process, [process] { process->killTree(); });
        // A cut made before the connection sends no signal here, so it is checked after
        // connecting; either way the kill makes the call below fail.
        if (cut->isCut()) {
            process->killTree();
        }
    }

    // co_await is not allowed in a catch handler, so the exception is kept until dispose() has
    // run.
    std::exception_ptr failure;
    try {
        auto version = browser->m_devTools->call("Browser.getVersion", Json::object(), {}, timeout);
        const std::optional<Json> answer = co_await std::move(version);
        if (!answer) {
            throw AppException(u"The headless browser did not start"_s);
        }
    } catch (const TimeoutError &) {
        failure
            = std::make_exception_ptr(TimeoutError(u"The headless browser did not answer its DevTools pipe in time"_s));
    } catch (...) {
        failure = std::current_exception();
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
    // Null when start() threw inside launch().
    if (m_process) {
        m_process->killTree();
    }
}

QCoro::Task<> HeadlessBrowser::dispose(std::chrono::milliseconds timeout)
{
    detail::BrowserProcess *process = m_process.get();
    if (timeout.count() > 0 && !m_devTools->isClosed() && process->isRunning()) {
        m_devTools->send("Browser.close", Json::object());
        auto graceful = waitForEnd(process, timeout);
        co_await std::move(graceful);
    }
    // Helpers outlive a browser that closed by itself now and then: the whole tree goes.
    process->killTree();
    auto killed = waitForEnd(process, std::chrono::seconds(2));
    co_await std::move(killed);
}

} // namespace vesk::ip_lookup
