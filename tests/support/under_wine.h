#pragma once

#include <QLibrary>

namespace vesk::test {

// Whether this Windows program runs under wine, whose ntdll names itself; never true on other systems. Cases
// that need a Windows facility wine lacks skip only there, saying what it lacks.
inline bool runningUnderWine()
{
#ifdef _WIN32
    static const bool underWine = QLibrary::resolve(QStringLiteral("ntdll"), "wine_get_version") != nullptr;
    return underWine;
#else
    return false;
#endif
}

} // namespace vesk::test
