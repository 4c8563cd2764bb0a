/*
 * Routes Qt's messages and uncaught C++ errors into a connection log while still handing each on
 * to whatever handler was there before. The install coroutine waits for the log to initialise,
 * publishes it through a global pointer, swaps in both handlers and records the start line. The
 * handlers are plain functions without a context argument, so they reach the log and their
 * predecessors through atomics, from whichever thread they run on. One function-local static holds
 * the shared operation that all callers await.
 */
#include "client/core/diagnostics/diagnostics.h"

#include "client/core/async/shared_future.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"

#include <QCoreApplication>
#include <QVariant>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace vesk {

namespace {

std::atomic<ConnectionLog *> g_log { nullptr };
std::atomic<QtMessageHandler> g_previousMessageHandler { nullptr };
std::atomic<std::terminate_handler> g_previousTerminate { nullptr };

void handleQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A message raised while a message is being recorded is passed on but not recorded again.
    thread_local bool recording = false;
    // Null until the log has been published; the message is then only passed on.
    ConnectionLog *log = g_log.load();
    if (log && !recording) {
        recording = true;
        try {
            switch (type) {
            case QtCriticalMsg:
                log->record(QStringLiteral("ERROR"), QStringLiteral("Qt"), message + QLatin1Char('\n'));
                break;
            case QtFatalMsg:
                // Qt aborts right after the handlers ran.
                log->recordAndWriteNow(QStringLiteral("ERROR"), QStringLiteral("Qt"), message + QLatin1Char('\n'));
                break;
            case QtWarningMsg:
                log->record(QStringLiteral("WARNING"), QStringLiteral("Qt"), message);
                break;
            case QtDebugMsg:
            case QtInfoMsg:
                break;
            }
        } catch (...) { }
        // Reached after an exception too, since the catch above swallows it; otherwise this thread
        // would stop recording for good.
        recording = false;
    }
    if (QtMessageHandler previous = g_previousMessageHandler.load()) {
        previous(type, context, message);
    }
}

[[noreturn]] void handleTerminate()
{
    static std::atomic<bool> handled { false };
    ConnectionLog *log = g_log.load();
    // The exchange lets only the first caller record, so a second terminate, on another thread or
    // raised while recording, goes straight to the previous handler.
    if (log && !handled.exchange(true)) {
        try {
            const std::exception_ptr error = std::current_exception();
            const QString text
                = error ? errorText(error) : QStringLiteral("terminate called without an active exception");
            log->recordAndWriteNow(QStringLiteral("ERROR"), QStringLiteral("application"), text + QLatin1Char('\n'));
        } catch (...) { }
    }
    if (std::terminate_handler previous = g_previousTerminate.load()) {
        previous();
    }
    // A terminate handler must not return, so this covers a missing predecessor or one that
    // returns.
    std::abort();
}

QString startLine()
{
    const QCoreApplication *app = QCoreApplication::instance();
    const QString version = QCoreApplication::applicationVersion();
    if (!app || version.isEmpty()) {
        return QStringLiteral("Application started");
    }
    const QString build = app->property("vesk.buildNumber").toString();
    // Version "1.2.0" with build "57" gives "Application started 1.2.0 (57)"; an unset build
    // property leaves the parentheses empty.
    return QStringLiteral("Application started %1 (%2)").arg(version, build);
}

QCoro::Task<> install(ConnectionLog &log)
{
    const SharedFuture<> initialization = log.initialize();
    co_await initialization.wait();
    // Published before either hook is installed, so the handlers find a log from their first call.
    g_log.store(&log);
    g_previousMessageHandler.store(qInstallMessageHandler(&handleQtMessage));
    g_previousTerminate.store(std::set_terminate(&handleTerminate));
    log.record(QStringLiteral("INFO"), QStringLiteral("application"), startLine());
}

SharedFuture<> &installation()
{
    static SharedFuture<> operation;
    return operation;
}

} // namespace

QCoro::Task<> installDiagnostics()
{
    co_await installDiagnostics(ConnectionLog::instance());
}

QCoro::Task<> installDiagnostics(ConnectionLog &log)
{
    SharedFuture<> &operation = installation();
    if (!operation.isValid()) {
        operation = SharedFuture<>(install(log));
    }
    const SharedFuture<> current = operation;
    co_await current.wait();
}

} // namespace vesk
