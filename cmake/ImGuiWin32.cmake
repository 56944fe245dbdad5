# Dear ImGui and stb_image for the Windows cross build, as the targets
# tervane_imgui and tervane_stb that src/app/ui.cmake uses in place of
# Debian's libimgui-dev and libstb-dev (whose libraries are Linux builds).
#
# ImGui's sources come from Debian's source package of the same version as
# libimgui-dev (1.86), fetched into the build tree at configure time
# (cmake/DebianSource.cmake); they are never committed.
# TERVANE_IMGUI_SOURCE_DIR may point at an unpacked tree instead. The library
# holds the core and the Win32, OpenGL 3 and DirectX 11 backends of that
# version, built as C++17 (1.86 predates C++23 and warns there).
#
# stb_image is Debian's header (reached through the cross-include folder of
# Windows.cmake) with an implementation file of our own, since libstb's
# compiled implementation is a Linux library.

include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
tervane_debian_source(imgui_dir TERVANE_IMGUI_SOURCE_DIR imgui 1.86
                      imgui.cpp backends/imgui_impl_win32.cpp backends/imgui_impl_opengl3.cpp
                      backends/imgui_impl_dx11.cpp)

add_library(tervane_imgui STATIC
  ${imgui_dir}/imgui.cpp
  ${imgui_dir}/imgui_draw.cpp
  ${imgui_dir}/imgui_tables.cpp
  ${imgui_dir}/imgui_widgets.cpp
  ${imgui_dir}/backends/imgui_impl_win32.cpp
  ${imgui_dir}/backends/imgui_impl_opengl3.cpp
  ${imgui_dir}/backends/imgui_impl_dx11.cpp
)
# The same layout as Debian's headers: <imgui.h> and <backends/imgui_impl_*.h>.
target_include_directories(tervane_imgui SYSTEM PUBLIC ${imgui_dir})
set_target_properties(tervane_imgui PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
# The launcher drives no gamepad; the Win32 backend needs dwmapi, the OpenGL 3
# backend opengl32 (the rest of GL is loaded at run time), the DirectX 11
# backend d3d11 and d3dcompiler (d3dcompiler_47.dll, part of Windows 10: it
# compiles the backend's shaders when the renderer starts).
target_compile_definitions(tervane_imgui PRIVATE IMGUI_IMPL_WIN32_DISABLE_GAMEPAD)
target_link_libraries(tervane_imgui PUBLIC opengl32 gdi32 dwmapi d3d11 d3dcompiler)

add_library(tervane_stb STATIC ${PROJECT_SOURCE_DIR}/src/app/stb_image_win32.cpp)
target_include_directories(tervane_stb SYSTEM PUBLIC ${TERVANE_CROSS_INCLUDE}/stb)
