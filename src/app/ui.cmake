# The window's look and its one screen on Dear ImGui: theme, fonts, embedded
# images, progress display and screen. No window system here: the shell
# (shell.cmake) owns the window and the renderer.
include(${PROJECT_SOURCE_DIR}/cmake/Embed.cmake)

pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)

set(TERVANE_FONT_DIR /usr/share/fonts/truetype/dejavu
    CACHE PATH "Folder holding DejaVuSans.ttf and DejaVuSansMono.ttf (fonts-dejavu-core), compiled into the launcher")

add_library(tervane_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen.cpp
)
target_link_libraries(tervane_ui PUBLIC tervane_core PkgConfig::IMGUI PRIVATE PkgConfig::STB)
tervane_warnings(tervane_ui)

tervane_embed(tervane_ui font_proportional ${TERVANE_FONT_DIR}/DejaVuSans.ttf)
tervane_embed(tervane_ui font_monospace ${TERVANE_FONT_DIR}/DejaVuSansMono.ttf)

# The images. Until the artwork is in assets/, stand-ins of the right size and
# format are drawn in the build folder, so the program builds and runs.
set(assets_dir ${PROJECT_SOURCE_DIR}/assets)
foreach(entry "icon.png;icon_png;256x256;PNG32" "logo.png;logo_png;1000x286;PNG24"
              "launcher-bg.png;launcher_bg_png;900x520;PNG24")
  list(GET entry 0 file)
  list(GET entry 1 symbol)
  list(GET entry 2 size)
  list(GET entry 3 format)
  if(EXISTS ${assets_dir}/${file})
    tervane_embed(tervane_ui ${symbol} ${assets_dir}/${file})
  else()
    find_program(TERVANE_CONVERT convert REQUIRED)
    set(stand_in ${CMAKE_CURRENT_BINARY_DIR}/stand-in-assets/${file})
    add_custom_command(OUTPUT ${stand_in}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/stand-in-assets
      COMMAND ${TERVANE_CONVERT} -size ${size} xc:#101014 -fill #e8d0b8 -draw "circle 40,40 60,60"
              ${format}:${stand_in}
      COMMENT "Drawing a stand-in ${file}"
      VERBATIM)
    tervane_embed(tervane_ui ${symbol} ${stand_in})
  endif()
endforeach()

# The application state (state.cmake) provides LauncherApp, which the screen
# drives.
if(TARGET tervane_app)
  target_link_libraries(tervane_ui PUBLIC tervane_app)
endif()
