# Build settings shared by every target, and small helpers that keep the per-folder CMake files short.

add_library(vesk_build_settings INTERFACE)
target_compile_features(vesk_build_settings INTERFACE cxx_std_20)
target_compile_options(vesk_build_settings INTERFACE -Wall -Wextra)
target_compile_definitions(vesk_build_settings INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
if(WIN32)
  target_compile_definitions(vesk_build_settings INTERFACE NOMINMAX UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
  # Sockets of our own (tests' free ports, the stand-ins) use Winsock directly.
  target_link_libraries(vesk_build_settings INTERFACE ws2_32)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a combined unit every file is an included one, and GCC then warns of a class built on a type of the
  # file's own unnamed namespace (every TEST_F of a fixture there), which is sound within one file.
  target_compile_options(vesk_build_settings INTERFACE -Wno-subobject-linkage)
endif()
# A test's own code (a target with VESK_TEST_CODE set; the app's libraries it links keep their level) is compiled
# -Og: a third less compile time for code whose speed nothing measures, a tenth of a whole build's.
set(vesk_test_code "$<BOOL:$<TARGET_PROPERTY:VESK_TEST_CODE>>")
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT CMAKE_BUILD_TYPE)
  target_compile_options(vesk_build_settings INTERFACE $<IF:${vesk_test_code},-Og,-O1> -g1)
  if(WIN32)
    # Cross-built tests are read by their failure messages under wine, not in a debugger: without line tables
    # their units compile in a tenth less time.
    target_compile_options(vesk_build_settings INTERFACE $<${vesk_test_code}:-g0>)
  endif()
elseif(CMAKE_BUILD_TYPE STREQUAL "Release" AND WIN32)
  # The shipped Windows programs: line tables, which the package keeps apart from the stripped files for reading
  # a crash; the tests built beside them (the same configuration, one build) need none.
  target_compile_options(vesk_build_settings INTERFACE $<IF:${vesk_test_code},-g0,-g1>)
elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  # The optimised build that users run and CI tests: -O2 with assertions kept and line tables only, so a
  # failing check still stops and a crash still has a readable stack. (Release stays -O3 without assertions.)
  target_compile_options(vesk_build_settings INTERFACE -UNDEBUG -g1 $<${vesk_test_code}:-Og>)
endif()
# Linked by lld where it is at hand: it links a test program in a fifth of the processor time of the default
# linker, and a build links over a hundred programs.
find_program(VESK_LLD ld.lld)
if(VESK_LLD AND NOT WIN32)
  target_link_options(vesk_build_settings INTERFACE -fuse-ld=lld)
elseif(VESK_LLD AND WIN32 AND CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The same for the Windows programs, where it links a test program in an eighth of the time. Debian's mingw-w64
  # GCC runs the linker at a fixed path and ignores -fuse-ld=lld, but looks for its collect2 step in -B folders
  # first: one of our own hands the linker's arguments to lld, which reads "-m i386pep" as a MinGW link.
  set(lld_driver "${CMAKE_BINARY_DIR}/mingw-lld")
  file(MAKE_DIRECTORY "${lld_driver}")
  file(WRITE "${lld_driver}/collect2" "#!/bin/sh\nexec \"${VESK_LLD}\" \"$@\"\n")
  file(CHMOD "${lld_driver}/collect2" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  add_link_options("-B${lld_driver}/")
endif()
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  # Each function in a section of its own, so that the app library can be linked in start-up order (client/).
  target_compile_options(vesk_build_settings INTERFACE -ffunction-sections)
endif()

# add_subdirectory only when the folder exists yet (folders arrive one issue at a time).
# The folder a tools/third-party fetch script keeps its files in (below the project's cache, named by its pins),
# into VAR. The build never downloads: scripts/install-deps fetches, and a missing folder stops the configure
# with the command that fetches it.
function(vesk_fetched_folder var script)
  set(path "${PROJECT_SOURCE_DIR}/tools/third-party/${script}")
  execute_process(COMMAND bash "${path}" --print OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  if(failed OR NOT EXISTS "${folder}/.complete")
    message(FATAL_ERROR "${folder} is missing: run scripts/install-deps (or tools/third-party/${script})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  set(${var} "${folder}" PARENT_SCOPE)
endfunction()

function(vesk_optional_subdirectory dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# Shared precompiled headers. Each Qt target compiles its files in one or two combined units, so the large headers
# (Qt, QCoro, nlohmann::json, GoogleTest) were still read once a target, about a third of a unit's processor
# time; now they are compiled once for the libraries and once for the tests and every Qt target reuses them.
# A target's compile flags must equal its host's, so each host is built like the targets that reuse it (an
# executable for the tests: -fPIE and -Og), and no header whose meaning depends on a target's own Qt module
# macros (QtTest) is precompiled.
option(VESK_PRECOMPILED_HEADERS "Reuse precompiled Qt, QCoro, JSON and GoogleTest headers in every Qt target" ON)
set(vesk_pch_common <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <vector>
  <QByteArray> <QDateTime> <QDir> <QFile> <QObject> <QPointer> <QString> <QStringList> <QTimer>
  <QEvent> <QHBoxLayout> <QLabel> <QPainter> <QPushButton> <QVBoxLayout> <QWidget>
  <QCoro/QCoroTask> <nlohmann/json.hpp>)

# Uses the shared precompiled headers of KIND (library or test) in TARGET, making their host the first time.
function(vesk_reuse_precompiled_headers target kind)
  if(NOT VESK_PRECOMPILED_HEADERS)
    return()
  endif()
  set(host vesk_pch_${kind})
  if(NOT TARGET ${host})
    set(source "${CMAKE_BINARY_DIR}/vesk_pch/${kind}.cpp")
    if(NOT EXISTS "${source}")
      file(WRITE "${source}" "// Only the host of the shared precompiled headers.\n")
    endif()
    set(headers ${vesk_pch_common})
    if(kind STREQUAL "test")
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
      file(WRITE "${CMAKE_BINARY_DIR}/vesk_pch/main.cpp" "int main() { return 0; }\n")
      add_executable(${host} EXCLUDE_FROM_ALL "${source}" "${CMAKE_BINARY_DIR}/vesk_pch/main.cpp")
      target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock)
      set_target_properties(${host} PROPERTIES VESK_TEST_CODE ON)
    else()
      add_library(${host} STATIC "${source}")
      set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    target_link_libraries(${host} PRIVATE vesk_build_settings Qt6::Core Qt6::Gui Qt6::Widgets nlohmann_json::nlohmann_json
      QCoro6::Core)
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  # GCC takes a precompiled header only where every macro of its host's command line is defined alike, so every
  # target declares the host's Qt modules (they say only which modules' headers may be read) and can read their
  # headers.
  target_compile_definitions(${target} PRIVATE QT_CORE_LIB QT_GUI_LIB QT_WIDGETS_LIB)
  foreach(module Qt6::Core Qt6::Gui Qt6::Widgets QCoro6::Core nlohmann_json::nlohmann_json)
    target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# Gives the shared precompiled headers to every target they fit that has none yet: the libraries and test programs
# made without QT (plain CMake or vesk_library/vesk_test without automoc) that still compile against Qt, such as
# the records, the store and their tests, and the screenshot scenes. They read the same large headers (Qt,
# nlohmann::json, GoogleTest) on their own, up to a third of their processor time. Also the units of moc's output
# that hold any (below). Run once every target is defined (it walks the link graph); a target that links no Qt (the
# plain C++ layers, built for Windows without Qt) gets none, and neither does one whose flags match no host
# (optimised programs, test code built as a library).
function(vesk_reuse_precompiled_headers_where_missing)
  if(NOT VESK_PRECOMPILED_HEADERS)
    return()
  endif()
  _vesk_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    if(target MATCHES "^vesk_pch_")
      continue()
    endif()
    get_target_property(reused "${target}" PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own "${target}" PRECOMPILE_HEADERS)
    if(reused OR own)
      continue()
    endif()
    get_target_property(type "${target}" TYPE)
    get_target_property(test_code "${target}" VESK_TEST_CODE)
    if(test_code AND type STREQUAL "EXECUTABLE")
      set(kind test)
    elseif(NOT test_code AND type MATCHES "^(STATIC|OBJECT|SHARED|MODULE)_LIBRARY$")
      set(kind library)
    else()
      continue()
    endif()
    _vesk_linked_targets("${target}" linked)
    list(FILTER linked INCLUDE REGEX "^(Qt6|QCoro6)::")
    if(linked)
      vesk_reuse_precompiled_headers("${target}" ${kind})
    endif()
  endforeach()
  # The unit of moc's output is empty in most Qt tests (their classes are moc'd in their own files): loading the
  # precompiled headers took a second and a half there for nothing. It holds moc's output where a header moc reads
  # (one among the test's sources, or the header beside one) declares a Qt class, and then reads Qt's headers:
  # three seconds without the precompiled ones. Decided when configured: a header that gains or loses its class
  # later only makes that unit slower until the next configure.
  foreach(target IN LISTS targets)
    get_target_property(test_code "${target}" VESK_TEST_CODE)
    get_target_property(automoc "${target}" AUTOMOC)
    get_target_property(reused "${target}" PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT test_code OR NOT automoc OR NOT reused)
      continue()
    endif()
    get_target_property(sources "${target}" SOURCES)
    get_target_property(source_dir "${target}" SOURCE_DIR)
    get_target_property(binary_dir "${target}" BINARY_DIR)
    set(moc_output OFF)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
      cmake_path(REPLACE_EXTENSION path LAST_ONLY ".h" OUTPUT_VARIABLE header)
      if(EXISTS "${header}")
        file(STRINGS "${header}" classes REGEX "^[ \t]*(Q_OBJECT|Q_GADGET|Q_NAMESPACE)")
        if(classes)
          set(moc_output ON)
          break()
        endif()
      endif()
    endforeach()
    if(NOT moc_output)
      set_source_files_properties("${binary_dir}/${target}_autogen/mocs_compilation.cpp"
        TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# vesk_library(<name> SOURCES ... [DEPS ...] [QT])
# A static, position-independent library of one folder. QT adds automoc and the Qt include paths.
function(vesk_library name)
  cmake_parse_arguments(ARG "QT" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC vesk_build_settings ${ARG_DEPS})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    vesk_reuse_precompiled_headers(${name} library)
  endif()
  set_property(GLOBAL APPEND PROPERTY VESK_APP_LIBRARIES ${name})
endfunction()

# vesk_test(<name> SOURCES ... [DEPS ...] [QT] [LABELS ...] [TIMEOUT n])
# One GoogleTest executable registered with CTest. Qt tests run offscreen.
function(vesk_test name)
  cmake_parse_arguments(ARG "QT" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(WIN32 AND name IN_LIST VESK_TESTS_NOT_ON_WINDOWS)
    # Defined (the folder's own settings still apply) but not built: see tests/CMakeLists.txt.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE vesk_build_settings ${ARG_DEPS} GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES VESK_TEST_CODE ON)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE vesk_test_main)
    vesk_reuse_precompiled_headers(${name} test)
    # Whether its unit of moc's output reads them: see vesk_reuse_precompiled_headers_where_missing.
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Run by scripts/test under wine, not by CTest of the cross build.
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VESK_BIN_DIR=${VESK_BIN_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # The order on a fresh clone: tests/CMakeLists.txt (VESK_TEST_COSTS).
  list(FIND VESK_TEST_COSTS ${name} at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET VESK_TEST_COSTS ${at} cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endfunction()
