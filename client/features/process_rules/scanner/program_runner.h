#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace vesk {

struct ProgramOutput {
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

// Runs a program directly (never through a shell) and collects its output as text. Throws StateError when it
// cannot be started or does not end within the limit (then it is killed).
using ProgramRunner = std::function<QCoro::Task<ProgramOutput>(QString program, QStringList arguments)>;
ProgramRunner systemProgramRunner(std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace vesk
