# Copies the app's fonts from the system's font packages (fonts-inter, fonts-jetbrains-mono and
# fonts-noto-cjk) into the product's font folder at build time, with each package's copyright file.
# The font files themselves are never kept in the repository.

set(VESK_FONT_SOURCES
  /usr/share/fonts/opentype/inter/Inter-Regular.otf
  /usr/share/fonts/opentype/inter/Inter-Medium.otf
  /usr/share/fonts/opentype/inter/Inter-SemiBold.otf
  /usr/share/fonts/opentype/inter/Inter-Bold.otf
  /usr/share/fonts/opentype/inter/Inter-ExtraBold.otf
  /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
  /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf
  /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
  /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc)
set(VESK_FONT_LICENSES
  "/usr/share/doc/fonts-inter/copyright|fonts-inter.copyright"
  "/usr/share/doc/fonts-jetbrains-mono/copyright|fonts-jetbrains-mono.copyright"
  "/usr/share/doc/fonts-noto-cjk/copyright|fonts-noto-cjk.copyright")

# vesk_bundle_fonts(<target> <destination folder>): a target that keeps the destination up to date.
function(vesk_bundle_fonts target destination)
  set(outputs "")
  foreach(source IN LISTS VESK_FONT_SOURCES)
    if(NOT EXISTS "${source}")
      message(WARNING "Font file ${source} is missing (scripts/install-deps installs the font packages); the app falls back to system fonts")
      continue()
    endif()
    get_filename_component(name "${source}" NAME)
    add_custom_command(OUTPUT "${destination}/${name}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${destination}"
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${source}" "${destination}/${name}"
      DEPENDS "${source}"
      COMMENT "Bundling font ${name}"
      VERBATIM)
    list(APPEND outputs "${destination}/${name}")
  endforeach()
  foreach(entry IN LISTS VESK_FONT_LICENSES)
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 source)
    list(GET pair 1 name)
    if(NOT EXISTS "${source}")
      continue()
    endif()
    add_custom_command(OUTPUT "${destination}/${name}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${destination}"
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${source}" "${destination}/${name}"
      DEPENDS "${source}"
      VERBATIM)
    list(APPEND outputs "${destination}/${name}")
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
