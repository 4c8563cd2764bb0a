/*
 * Starts a program with QProcess, awaits its end without blocking the event loop and returns exit
 * code and output. Failing to start or running past the limit throws, whereas a program that ends
 * badly still returns normally, so callers must check exitCode themselves.
 */
#include "client/features/process_rules/scanner/program_runner.h"

#include "client/core/errors/app_exception.h"

#include <QProcess>

#include <QCoro/QCoroProcess>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

ProgramRunner systemProgramRunner(std::chrono::milliseconds limit)
{
    return [limit](QString program, QStringList arguments) -> QCoro::Task<ProgramOutput> {
        auto process = std::make_unique<QProcess>();
        process->setProgram(program);
        process->setArguments(arguments);
        auto wrapped = qCoro(*process);
        const bool started = co_await wrapped.start();
        if (!started) {
            throw StateError(u"Cannot start %1: %2"_s.arg(program, process->errorString()));
        }
        const bool finished = co_await wrapped.waitForFinished(limit);
        if (!finished) {
            // The process object goes once the killed program has ended, without waiting for it here.
            QProcess *ending = process.release();
            // Ownership has just left the unique_ptr, so this connection is what frees the object.
            // It is made before kill() so that the finished signal cannot be missed.
            QObject::connect(ending, &QProcess::finished, ending, &QObject::deleteLater);
            ending->kill();
            throw StateError(u"%1 did not finish in time"_s.arg(program));
        }
        ProgramOutput output;
        // After a crash the exit code has no meaning; -1 makes it fail the callers' test for 0.
        output.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        output.standardOutput = QString::fromLocal8Bit(process->readAllStandardOutput());
        output.standardError = QString::fromLocal8Bit(process->readAllStandardError());
        co_return output;
    };
}

} // namespace vesk
