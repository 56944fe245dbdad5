# Dear ImGui and stb_image for the Windows cross build, as the targets
# tervane_imgui and tervane_stb that src/app/ui.cmake uses in place of
# Debian's libimgui-dev and libstb-dev (whose libraries are Linux builds).
#
# ImGui's sources come from Debian's source package of the same version as
# libimgui-dev (1.86), fetched into the build tree by
# scripts/fetch-imgui-source at configure time; they are never committed.
# TERVANE_IMGUI_SOURCE_DIR may point at an unpacked tree instead. The library
# holds the core and the Win32 and OpenGL 3 backends of that version, built as
# C++17 (1.86 predates C++23 and warns there).
#
# stb_image is Debian's header (reached through the cross-include folder of
# Windows.cmake) with an implementation file of our own, since libstb's
# compiled implementation is a Linux library.

set(TERVANE_IMGUI_SOURCE_DIR "" CACHE PATH
    "Unpacked Dear ImGui 1.86 sources (with backends/); empty: fetch Debian's source package into the build tree")

if(TERVANE_IMGUI_SOURCE_DIR)
  set(imgui_dir ${TERVANE_IMGUI_SOURCE_DIR})
else()
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-imgui-source ${CMAKE_BINARY_DIR}/third_party/imgui
    OUTPUT_VARIABLE imgui_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE imgui_fetch_result)
  if(NOT imgui_fetch_result EQUAL 0)
    message(FATAL_ERROR "Dear ImGui's sources could not be fetched (scripts/fetch-imgui-source); "
                        "set TERVANE_IMGUI_SOURCE_DIR to an unpacked imgui 1.86 tree")
  endif()
endif()
foreach(file imgui.cpp backends/imgui_impl_win32.cpp backends/imgui_impl_opengl3.cpp)
  if(NOT EXISTS ${imgui_dir}/${file})
    message(FATAL_ERROR "${imgui_dir}/${file} not found")
  endif()
endforeach()
message(STATUS "Dear ImGui sources: ${imgui_dir}")

add_library(tervane_imgui STATIC
  ${imgui_dir}/imgui.cpp
  ${imgui_dir}/imgui_draw.cpp
  ${imgui_dir}/imgui_tables.cpp
  ${imgui_dir}/imgui_widgets.cpp
  ${imgui_dir}/backends/imgui_impl_win32.cpp
  ${imgui_dir}/backends/imgui_impl_opengl3.cpp
)
# The same layout as Debian's headers: <imgui.h> and <backends/imgui_impl_*.h>.
target_include_directories(tervane_imgui SYSTEM PUBLIC ${imgui_dir})
set_target_properties(tervane_imgui PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
# The launcher drives no gamepad; the Win32 backend needs dwmapi, the
# renderer opengl32 (the rest of GL is loaded at run time).
target_compile_definitions(tervane_imgui PRIVATE IMGUI_IMPL_WIN32_DISABLE_GAMEPAD)
target_link_libraries(tervane_imgui PUBLIC opengl32 gdi32 dwmapi)

add_library(tervane_stb STATIC ${PROJECT_SOURCE_DIR}/src/app/stb_image_win32.cpp)
target_include_directories(tervane_stb SYSTEM PUBLIC ${TERVANE_CROSS_INCLUDE}/stb)
