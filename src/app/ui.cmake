# The window's look and its one screen on Dear ImGui: theme, fonts, embedded
# images, progress display and screen. No window system here: the shell
# (shell.cmake) owns the window and the renderer.
include(${PROJECT_SOURCE_DIR}/cmake/Embed.cmake)

# Debian's libimgui-dev and libstb-dev (libstb already holds stb_image's
# implementation). A cross build that compiles them itself defines the
# targets tervane_imgui and tervane_stb before this file is read.
if(TARGET tervane_imgui AND TARGET tervane_stb)
  set(ui_imgui tervane_imgui)
  set(ui_stb tervane_stb)
else()
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
  set(ui_imgui PkgConfig::IMGUI)
  set(ui_stb PkgConfig::STB)
endif()

set(TERVANE_FONT_DIR /usr/share/fonts/truetype/dejavu
    CACHE PATH "Folder holding DejaVuSans.ttf and DejaVuSansMono.ttf (fonts-dejavu-core), compiled into the launcher")

add_library(tervane_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen.cpp
)
target_link_libraries(tervane_ui PUBLIC tervane_core ${ui_imgui} PRIVATE ${ui_stb} fmt::fmt)
tervane_warnings(tervane_ui)

# The system's fonts, for characters the embedded faces lack: fontconfig on
# Linux, the Windows font folder on Windows.
if(WIN32)
  target_sources(tervane_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/system_fonts_win32.cpp)
  target_link_libraries(tervane_ui PRIVATE shell32 ole32)
else()
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
  target_sources(tervane_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/system_fonts_fontconfig.cpp)
  target_link_libraries(tervane_ui PRIVATE PkgConfig::FONTCONFIG)
endif()

tervane_embed(tervane_ui font_proportional ${TERVANE_FONT_DIR}/DejaVuSans.ttf)
tervane_embed(tervane_ui font_monospace ${TERVANE_FONT_DIR}/DejaVuSansMono.ttf)

# The images, drawn by assets/make_artwork.py.
tervane_embed(tervane_ui icon_png ${PROJECT_SOURCE_DIR}/assets/icon.png)
tervane_embed(tervane_ui logo_png ${PROJECT_SOURCE_DIR}/assets/logo.png)
tervane_embed(tervane_ui launcher_bg_png ${PROJECT_SOURCE_DIR}/assets/launcher-bg.png)
# The same at twice the pixels, for displays scaled above 100 %.
tervane_embed(tervane_ui logo_2x_png ${PROJECT_SOURCE_DIR}/assets/logo@2x.png)
tervane_embed(tervane_ui launcher_bg_2x_png ${PROJECT_SOURCE_DIR}/assets/launcher-bg@2x.png)

# The application state (state.cmake) provides LauncherApp, which the screen
# drives.
target_link_libraries(tervane_ui PUBLIC tervane_app_state)
