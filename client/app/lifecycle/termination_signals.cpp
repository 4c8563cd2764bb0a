#include "client/app/lifecycle/termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include "client/app/window/host_window_manager.h"
#include "client/platform/windows/session_end_watch.h"
#include "client/ui/window/desktop_window_visibility.h"

#include <QAbstractNativeEventFilter>
#include <QStringList>
#include <QWinEventNotifier>

#include <windows.h>

#include <utility>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#endif

namespace vesk {

#ifndef Q_OS_WIN
namespace {

constexpr std::array<int, 3> kSignals = { SIGTERM, SIGINT, SIGHUP };

// The write end is read by the handler, which may only make async-signal-safe calls: the signal number
// goes through a socket pair to the event loop (the self-pipe pattern).
std::atomic<int> g_writeEnd { -1 };
std::array<struct sigaction, kSignals.size()> g_previous {};

void onSignal(int number)
{
    const int saved = errno;
    const int fd = g_writeEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe already holds a request; nothing is lost by dropping this one.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

QString signalName(int number)
{
    switch (number) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(number);
    }
}

int g_readEnd = -1;

} // namespace
#endif

#ifdef Q_OS_WIN
// The session's end as the event loop's windows hear it, the watch that holds it, and the main window's reason
// while it is held.
class TerminationSignals::WindowsSession final : public QAbstractNativeEventFilter {
public:
    explicit WindowsSession(TerminationSignals &owner)
        : m_owner(&owner)
        , m_watch(kHoldLimit)
    {
        if (!m_watch.isListening()) {
            return;
        }
        m_requests = std::make_unique<QWinEventNotifier>(m_watch.requestEvent());
        QObject::connect(m_requests.get(), &QWinEventNotifier::activated, &owner, &TerminationSignals::readSignals);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~WindowsSession() override
    {
        if (auto *app = QCoreApplication::instance()) {
            app->removeNativeEventFilter(this);
        }
        unblock();
    }
    WindowsSession(const WindowsSession &) = delete;
    WindowsSession &operator=(const WindowsSession &) = delete;

    bool isListening() const { return m_watch.isListening(); }

    // Each request once: the session's end reaches every window of the process.
    QStringList takeRequests()
    {
        QStringList reasons;
        for (const auto reason : m_watch.takeRequests()) {
            if (reason == platform::windows::SessionEndReason::sessionEnd) {
                if (std::exchange(m_sessionEndTaken, true)) {
                    continue;
                }
                block();
            }
            reasons << QString::fromLatin1(platform::windows::sessionEndReasonName(reason));
        }
        if (m_sessionEndHeard && !std::exchange(m_sessionEndTaken, true)) {
            reasons << QString::fromLatin1(
                platform::windows::sessionEndReasonName(platform::windows::SessionEndReason::sessionEnd));
        }
        return reasons;
    }

    void release()
    {
        m_watch.release();
        unblock();
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override
    {
        if (eventType != "windows_generic_MSG") {
            return false;
        }
        const auto *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_QUERYENDSESSION) {
            // N.B. answered here and taken on the event loop, outside the message: Qt's own answer only asks
            // the app to save its state.
            block();
            m_sessionEndHeard = true;
            QMetaObject::invokeMethod(m_owner, &TerminationSignals::readSignals, Qt::QueuedConnection);
            *result = TRUE;
            return true;
        }
        if (msg->message == WM_ENDSESSION && msg->wParam) {
            // N.B. Qt leaves the event loop here, which would end the process before its shutdown has run: the
            // watch's window holds the session while the loop runs the shutdown.
            *result = 0;
            return true;
        }
        return false;
    }

private:
    // The main window says why the session waits (Windows shows it while the app holds the session).
    void block()
    {
        if (m_blockedWindow) {
            return;
        }
        const auto host = std::dynamic_pointer_cast<HostWindowManager>(mainWindowManager());
        const QWidget *window = host ? host->window() : nullptr;
        const auto handle = window ? reinterpret_cast<HWND>(window->internalWinId()) : nullptr;
        if (handle
            && ::ShutdownBlockReasonCreate(
                handle, L"Vesk is stopping its proxy and restoring the system proxy settings")) {
            m_blockedWindow = handle;
        }
    }
    void unblock()
    {
        if (m_blockedWindow) {
            ::ShutdownBlockReasonDestroy(std::exchange(m_blockedWindow, nullptr));
        }
    }

    TerminationSignals *m_owner;
    platform::windows::SessionEndWatch m_watch;
    std::unique_ptr<QWinEventNotifier> m_requests;
    HWND m_blockedWindow = nullptr;
    // Heard by a window of the event loop, and passed on as a request.
    bool m_sessionEndHeard = false;
    bool m_sessionEndTaken = false;
};
#endif

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_WIN
    auto windows = std::make_unique<WindowsSession>(*this);
    if (windows->isListening()) {
        m_windows = std::move(windows);
        m_listening = true;
    }
#else
    if (g_writeEnd.load() >= 0) {
        return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return;
    }
    g_readEnd = ends[0];
    g_writeEnd.store(ends[1]);
    m_notifier = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction action { };
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
    // Held until now (blocked) they come in here; any that arrived meanwhile is delivered at once.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : kSignals) {
        sigaddset(&handled, number);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    m_listening = true;
#endif
}

TerminationSignals::~TerminationSignals()
{
#ifndef Q_OS_WIN
    if (!m_listening) {
        return;
    }
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    m_notifier.reset();
    const int writeEnd = g_writeEnd.exchange(-1);
    ::close(writeEnd);
    ::close(g_readEnd);
    g_readEnd = -1;
#endif
}

void TerminationSignals::release()
{
#ifdef Q_OS_WIN
    if (m_windows) {
        m_windows->release();
    }
#endif
}

void TerminationSignals::readSignals()
{
#ifdef Q_OS_WIN
    if (m_windows) {
        for (const QString &reason : m_windows->takeRequests()) {
            Q_EMIT requested(reason);
        }
    }
#else
    unsigned char numbers[16];
    ssize_t count;
    while ((count = ::read(g_readEnd, numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            Q_EMIT requested(signalName(numbers[i]));
        }
    }
#endif
}

} // namespace vesk
