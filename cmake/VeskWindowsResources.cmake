# The resources every shipped Windows program carries: the application manifest (no elevation at start, the
# Windows 10/11 compatibility entry and, for a windowed program, per-monitor DPI awareness), the version record
# and, when given, the icon group 101.
#   vesk_windows_resources(TARGET DESCRIPTION text FILE_NAME name.exe [ICON file.ico ICON_TARGET target] [WINDOWED])
set(VESK_BUILD_NUMBER 1 CACHE STRING "Build number of this build of Vesk")
if(NOT VESK_BUILD_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VESK_BUILD_NUMBER must be a whole number, not '${VESK_BUILD_NUMBER}'")
endif()

function(vesk_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(arg "WINDOWED" "DESCRIPTION;FILE_NAME;ICON;ICON_TARGET" "" ${ARGN})
  set(resources "${PROJECT_SOURCE_DIR}/runner/resources")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources")
  if(arg_WINDOWED)
    set(VESK_MANIFEST_WINDOW_SETTINGS [=[  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>
      <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>
    </windowsSettings>
  </application>
]=])
  else()
    set(VESK_MANIFEST_WINDOW_SETTINGS "")
  endif()
  configure_file("${resources}/program.manifest.in" "${out}/program.manifest" @ONLY)

  set(build "${VESK_BUILD_NUMBER}")
  set(VESK_RC_FILE_NAME "${arg_FILE_NAME}")
  string(REGEX REPLACE "\\.[a-z]+$" "" VESK_RC_INTERNAL_NAME "${arg_FILE_NAME}")
  set(VESK_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(VESK_RC_PRODUCT_VERSION "${PROJECT_VERSION}")
  set(VESK_RC_VERSION "${PROJECT_VERSION}.${build}")
  set(VESK_RC_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${build}")
  set(VESK_RC_MANIFEST "${out}/program.manifest")
  if(arg_ICON)
    set(VESK_RC_ICON_LINE "101 ICON \"${arg_ICON}\"")
    set(VESK_RC_ICON_LINE_COMMENT "the icon group 101")
  else()
    set(VESK_RC_ICON_LINE "")
    set(VESK_RC_ICON_LINE_COMMENT "no icon")
  endif()
  configure_file("${resources}/program.rc.in" "${out}/program.rc" @ONLY)
  target_sources(${target} PRIVATE "${out}/program.rc")
  set(depends "${out}/program.manifest")
  if(arg_ICON)
    list(APPEND depends "${arg_ICON}")
    if(arg_ICON_TARGET)
      # The resource compiler reads the icon only once it is rendered.
      add_dependencies(${target} ${arg_ICON_TARGET})
    endif()
  endif()
  set_source_files_properties("${out}/program.rc" PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()
