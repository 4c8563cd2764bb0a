#include "client/app/lifecycle/termination_signals.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <QSessionManager>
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

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_WIN
    // Qt reports the end of the Windows session (WM_QUERYENDSESSION) as a request to save state.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager &) { Q_EMIT requested(QStringLiteral("session end")); });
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

void TerminationSignals::readSignals()
{
#ifndef Q_OS_WIN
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
