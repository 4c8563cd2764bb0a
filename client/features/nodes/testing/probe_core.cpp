/*
 * Runs a core executable in a throwaway folder and gathers what it prints. The constructor makes
 * the folder, writeConfig() fills the file that start() names on the command line and so has to
 * come first, and shutDown() ends the process and clears the folder away. Slots on the process put
 * output, exit code and launch failure into a shared state, from which exitCode() and outputTail()
 * answer. OutputTail cuts the raw chunks of two channels into a bounded list of lines.
 */
#include "client/features/nodes/testing/probe_core.h"
#include "client/shared/whole_file_qt.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/features/nodes/testing/probe_folders.h"
#include "client/features/nodes/testing/process_wait.h"
#include "client/platform/child_process.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk::node_testing_detail {

void OutputTail::append(int channel, const QByteArray &bytes)
{
    // Each channel keeps its own remainder, so half a line of one is not glued to text of the
    // other. Channel 0 uses the first slot, any other number the second.
    QByteArray &partial = m_partial[channel == 0 ? 0 : 1];
    partial += bytes;
    qsizetype lineEnd;
    // Chunks can stop anywhere: "ab\ncd" adds "ab" and keeps "cd", then "e\n" adds "cde". Decoding
    // waits for the whole line, so a UTF-8 character split between two chunks survives.
    while ((lineEnd = partial.indexOf('\n')) >= 0) {
        addLine(partial.left(lineEnd));
        partial.remove(0, lineEnd + 1);
    }
}

void OutputTail::flush()
{
    for (QByteArray &partial : m_partial) {
        addLine(partial);
        partial.clear();
    }
}

void OutputTail::addLine(const QByteArray &raw)
{
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty()) {
        return;
    }
    m_lines.push_back(line);
    while (m_lines.size() > kMaxLines) {
        m_lines.pop_front();
    }
}

QStringList OutputTail::lines() const
{
    return QStringList(m_lines.cbegin(), m_lines.cend());
}

ProbeCore::ProbeCore(const QString &folderPrefix, bool keepOutput)
    : m_keepOutput(keepOutput)
    , m_state(std::make_shared<State>())
{
    QTemporaryDir folder(probeFolderTemplate(folderPrefix));
    if (!folder.isValid()) {
        throw AppException(u"Could not create the probe folder: "_s + folder.errorString());
    }
    // The QTemporaryDir is a local and would delete the folder at the end of this constructor;
    // from here on shutDown() has to remove it.
    folder.setAutoRemove(false);
    m_folder = folder.path();
}

ProbeCore::~ProbeCore()
{
    // shutDown() has run; this only covers an exception thrown before it could.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        QProcess *running = m_process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
    }
}

QString ProbeCore::configPath() const
{
    return QDir::toNativeSeparators(QDir(m_folder).filePath(u"config.json"_s));
}

void ProbeCore::writeConfig(const QString &config)
{
    try {
        // It holds the node's password and the controller's secret.
        writeWholeFile(configPath(), config.toUtf8(), FileAccess::ownerOnly);
    } catch (const WholeFileError &error) {
        throw AppException(u"Could not write the probe configuration: "_s + wholeFileReason(error));
    }
}

QCoro::Task<> ProbeCore::start(QString executable)
{
    m_process.reset(new QProcess);
    m_reader = std::make_unique<QObject>();
    QProcess *process = m_process.get();
    process->setProgram(executable);
    process->setArguments({ u"-d"_s, m_folder, u"-f"_s, configPath() });
    process->setWorkingDirectory(m_folder);
    process->setStandardInputFile(QProcess::nullDevice());
    // A probe core must not go on relaying after the app is gone.
    endWithThisProcess(*process);

    const std::shared_ptr<State> state = m_state;
    const bool keep = m_keepOutput;
    QObject::connect(process, &QProcess::readyReadStandardOutput, m_reader.get(), [process, state, keep] {
        // Read even when nothing is kept, or the unread bytes would pile up in the QProcess
        // buffer.
        const QByteArray bytes = process->readAllStandardOutput();
        if (keep) {
            state->tail.append(0, bytes);
        }
    });
    QObject::connect(process, &QProcess::readyReadStandardError, m_reader.get(), [process, state, keep] {
        const QByteArray bytes = process->readAllStandardError();
        if (keep) {
            state->tail.append(1, bytes);
        }
    });
    // What is still buffered is read before flush() closes the last unfinished lines, and the exit
    // code is stored before the handler is called, so the handler can already use exitCode() and
    // outputTail().
    QObject::connect(process, &QProcess::finished, m_reader.get(), [process, state, keep](int code) {
        if (keep) {
            state->tail.append(0, process->readAllStandardOutput());
            state->tail.append(1, process->readAllStandardError());
            state->tail.flush();
        }
        state->exitCode = code;
        if (state->ended) {
            state->ended();
        }
    });
    // Connected before start(), because a failed launch can be reported from inside that call.
    QObject::connect(process, &QProcess::errorOccurred, m_reader.get(), [state](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            state->failedToStart = true;
        }
    });

    process->start(QIODevice::ReadOnly);
    co_await waitForProcessStart(process, 10s);
    // Only a failed launch throws; running out of the 10 s does not by itself.
    if (m_state->failedToStart || process->error() == QProcess::FailedToStart) {
        throw MihomoUnavailableException(process->errorString());
    }
}

std::optional<int> ProbeCore::exitCode() const
{
    return m_state->exitCode;
}

QStringList ProbeCore::outputTail() const
{
    return m_state->tail.lines();
}

QCoro::Task<> ProbeCore::shutDown()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        const bool ended = co_await waitForProcessEnd(m_process.get(), 2s);
        if (!ended) {
            // Deleted once it has ended; a QProcess destroyed while running would block the event loop.
            QProcess *running = m_process.release();
            // The process is its own context here, so this connection outlasts the reset of
            // m_reader below.
            QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        }
    }
    // The reader goes first so that no slot touches the process afterwards, and the folder last,
    // once the core has been given its time to end.
    m_reader.reset();
    m_process.reset();
    QDir(m_folder).removeRecursively();
}

} // namespace vesk::node_testing_detail
