# Cross build for Windows 10/11 x64 with mingw-w64 (posix threads) against the Windows SDK that
# tools/windows-sdk/build-sdk makes: Qt, OpenSSL, libssh, SQLite, zbar, QCoro, QtKeychain and the rest as DLLs
# and import libraries below one folder. The SDK's packages are built with this same file.
#
# The SDK folder comes from -DVESK_WINDOWS_SDK=... or the environment variable of that name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VESK_WINDOWS_SDK AND DEFINED ENV{VESK_WINDOWS_SDK})
  set(VESK_WINDOWS_SDK "$ENV{VESK_WINDOWS_SDK}")
endif()
if(NOT VESK_WINDOWS_SDK)
  message(FATAL_ERROR "VESK_WINDOWS_SDK is not set: run tools/windows-sdk/build-sdk and pass the folder it prints")
endif()
set(VESK_WINDOWS_SDK "${VESK_WINDOWS_SDK}" CACHE PATH "Folder of the Windows SDK built by tools/windows-sdk/build-sdk")
# try_compile projects see the toolchain file again but not the cache: hand the folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WINDOWS_SDK)

# The SDK first, so that its zlib wins over the one Debian's mingw-w64 packages may have put in the sysroot.
set(CMAKE_FIND_ROOT_PATH "${VESK_WINDOWS_SDK}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Libraries named bare (as Debian's libssh is linked: "ssh") are found in the SDK, as in /usr/lib natively.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${VESK_WINDOWS_SDK}/lib")
endforeach()

# Qt's build tools (moc, rcc, uic) run on this machine: Debian's Qt of the same version.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr)
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()

# pkg-config reads the SDK's own .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${VESK_WINDOWS_SDK}/lib/pkgconfig:${VESK_WINDOWS_SDK}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
