#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace vesk {

// N.B. with the Windows toolchain (mingw-w64: emulated thread-local storage, threads of winpthreads) a thread's
// thread-local objects are freed before their destructors run as the thread ends. The one of Qt's regular
// expressions (the stack of compiled patterns, touched by every match of compiled code) then frees a pointer
// read from freed storage: the crash is caught inside winpthreads' clean-up, whose key lock stays taken, and
// the process hangs for ever at exit when the C++ library removes its own key (after any thread that matched
// and ended: the font list reading, the pool threads). Patterns left to the interpreter touch no thread-local
// object. Called first in every program that runs the app's code (the runner, the test programs), before the
// first pattern is compiled; a value the user set wins. Elsewhere it does nothing.
inline void avoidThreadLocalPatternStacks()
{
#ifdef Q_OS_WIN
    if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT")) {
        qputenv("QT_ENABLE_REGEXP_JIT", "0");
    }
#endif
}

} // namespace vesk
