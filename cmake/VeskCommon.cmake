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
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT CMAKE_BUILD_TYPE)
  target_compile_options(vesk_build_settings INTERFACE -O1 -g1)
elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  # The optimised build that users run and CI tests: -O2 with assertions kept and line tables only, so a
  # failing check still stops and a crash still has a readable stack. (Release stays -O3 without assertions.)
  target_compile_options(vesk_build_settings INTERFACE -UNDEBUG -g1)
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
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The test's own code (the app's libraries it links stay -O2): a third less compile time, a tenth of the
    # whole build's, for code whose speed nothing measures.
    target_compile_options(${name} PRIVATE -Og)
  endif()
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE vesk_test_main)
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
endfunction()
