#include "client/features/ip_lookup/headless_browser.h"

#include "client/core/errors/app_exception.h"

#include <QProcess>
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

// The browser in a process group of its own (set before exec), which its helpers share.
class PosixBrowserProcess final : public detail::BrowserProcess {
public:
    explicit PosixBrowserProcess(QProcess *process)
        : m_process(process)
    {
        m_process->setParent(this);
        connect(m_process, &QProcess::finished, this, &BrowserProcess::finished);
    }
    ~PosixBrowserProcess() override { killTree(); }

    void started() { m_group = m_process->processId(); }
    bool isRunning() const override { return m_process->state() != QProcess::NotRunning; }
    void killTree() override
    {
        const bool leaderEnded = !isRunning();
        if (m_group > 0) {
            ::kill(pid_t(-m_group), SIGKILL);
        }
        if (leaderEnded) {
            // N.B. its helpers went with this signal; the id may belong to someone else's group later.
            m_group = 0;
        } else {
            m_process->kill();
        }
    }

private:
    QProcess *m_process;
    qint64 m_group = 0;
};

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

std::unique_ptr<detail::BrowserProcess> detail::BrowserProcess::start(const QString &executable,
    const QStringList &arguments, const QString &home, DevToolsPipe *&pipe, QObject *pipeParent)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw AppException(u"Unable to create the browser's DevTools pipe"_s);
    }
    const int ours = pair[0];
    const int theirs = pair[1];

    auto *process = new QProcess;
    auto browser = std::make_unique<PosixBrowserProcess>(process);
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home);
    environment.insert(u"XDG_CONFIG_HOME"_s, home);
    environment.insert(u"XDG_CACHE_HOME"_s, home);
    // The browser's own temporary files (its single-instance socket and cookie) go into the lookup's folder too,
    // so that the lookup's clean-up takes them also when a quit kills the browser before it tidies up.
    environment.insert(u"TMPDIR"_s, home);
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
    pipe = new DevToolsPipe(ours, pipeParent);
    process->start();
    ::close(theirs);
    if (process->state() == QProcess::NotRunning) {
        throw AppException(u"Unable to start the headless browser"_s);
    }
    browser->started();
    return browser;
}

} // namespace vesk::ip_lookup
