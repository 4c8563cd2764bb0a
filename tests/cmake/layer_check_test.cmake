cmake_minimum_required(VERSION 3.25)

# Run by CTest with -P: configures one small project per case and compares the outcome with the expected one.
# Each project has a kit library (client/ui/kit), a root library (client/app/root) and two feature libraries
# (client/features/a and b); a case adds the links it names.

# name | links ("target=dep,dep/target=PRIVATE dep") | expected error line, empty when the configure must pass
set(cases
  "feature links the kit and a feature|a=kit,b|"
  "feature links the root|a=root|a \\(client/features/a\\) links root \\(client/app/root\\)"
  "feature links the root privately|a=PRIVATE root|a \\(client/features/a\\) links root"
  "feature links the root through a feature|a=b/b=root|a \\(client/features/a\\) links root"
  "kit links a feature|kit=a|kit \\(client/ui/kit\\) links a \\(client/features/a\\)"
  "root links features and kit|root=a,kit|")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 links)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 2)
    list(GET parts 2 expected)
  endif()
  message(STATUS "${name}")

  set(project "${WORK_DIR}/case${index}")
  file(REMOVE_RECURSE "${project}")
  foreach(library kit:client/ui/kit root:client/app/root a:client/features/a b:client/features/b)
    string(REPLACE ":" ";" library "${library}")
    list(GET library 0 target)
    list(GET library 1 folder)
    file(WRITE "${project}/src/${folder}/${target}.cpp" "int ${target}Symbol() { return 0; }\n")
    file(WRITE "${project}/src/${folder}/CMakeLists.txt" "add_library(${target} STATIC ${target}.cpp)\n")
  endforeach()
  set(wiring "")
  string(REPLACE "/" ";" link_lines "${links}")
  foreach(line IN LISTS link_lines)
    if(line MATCHES "^([a-z]+)=(PRIVATE )?(.+)$")
      set(scope PUBLIC)
      if(CMAKE_MATCH_2)
        set(scope PRIVATE)
      endif()
      string(REPLACE "," " " deps "${CMAKE_MATCH_3}")
      string(APPEND wiring "target_link_libraries(${CMAKE_MATCH_1} ${scope} ${deps})\n")
    endif()
  endforeach()
  file(WRITE "${project}/src/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(layer_fixture CXX)\n"
    "include(\"${VESK_LAYERS}\")\n"
    "foreach(dir client/ui/kit client/app/root client/features/a client/features/b)\n"
    "  add_subdirectory(\${dir})\n"
    "endforeach()\n"
    "${wiring}"
    "vesk_check_layer(\"\${PROJECT_SOURCE_DIR}/client/features\" FORBIDS \"\${PROJECT_SOURCE_DIR}/client/app\")\n"
    "vesk_check_layer(\"\${PROJECT_SOURCE_DIR}/client/ui\" FORBIDS \"\${PROJECT_SOURCE_DIR}/client/app\" \"\${PROJECT_SOURCE_DIR}/client/features\")\n")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${project}/src" -B "${project}/build" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      string(APPEND failures "\n${name}: the configure failed:\n${output}")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "\n${name}: the configure passed")
  elseif(NOT output MATCHES "${expected}")
    string(APPEND failures "\n${name}: the error does not name the link '${expected}':\n${output}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
