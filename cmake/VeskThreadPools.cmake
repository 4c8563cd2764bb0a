# Keeps the programs' code off Qt's shared thread pool. Qt's raster engine splits large fills over
# QThreadPool::globalInstance() and waits for them, so one job of ours there stalls the window's painting; the
# app's work goes to its own pools (client/core/async/background.h). Checked at configure time, as the layers are.
function(vesk_check_shared_thread_pool)
  set(found "")
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE sources LIST_DIRECTORIES false "${root}/*.cpp" "${root}/*.h")
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" uses REGEX "QThreadPool::globalInstance|QtConcurrent::run\\(")
      if(uses)
        file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${source}")
        list(APPEND found "${shown}")
      endif()
    endforeach()
  endforeach()
  if(found)
    list(JOIN found "\n  " listed)
    message(FATAL_ERROR "These files put work on Qt's shared thread pool, which the window's painting waits on; "
      "use the app's pools (client/core/async/background.h: runOnThreadPool, runInBackground, startOnAppPool):\n"
      "  ${listed}")
  endif()
endfunction()
