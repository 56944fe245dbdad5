# The tervane-launcher executable on Windows: the start-up sequence
# (main.cpp), the frame driver (frame_driver.cpp), the Win32 window shell
# (shell_win32.cpp), its renderers: the choice between them
# (renderer_win32.cpp), Direct3D 11 (renderer_d3d11.cpp) and OpenGL 3 through
# WGL (renderer_opengl.cpp), the Win32 dialogs (dialogs_win32.cpp) and the
# resources (assets/launcher.rc: icon group 1, version, manifest). Linked
# statically (the toolchain file), so it imports only system DLLs.
enable_language(RC)

if(NOT TARGET tervane_app_state OR NOT TARGET tervane_ui)
  message(WARNING "tervane-launcher needs the tervane_app_state and tervane_ui libraries; not built")
  return()
endif()

# The version resource's numbers and texts, from the project's version.
set(TERVANE_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
configure_file(${PROJECT_SOURCE_DIR}/assets/launcher_version.h.in
               ${CMAKE_BINARY_DIR}/generated/launcher_version.h @ONLY)

# The resources on their own, so that the C++ warning flags never reach
# windres. It finds icon.ico, the manifest and the generated version header
# through the include folders.
add_library(tervane_launcher_resources OBJECT ${PROJECT_SOURCE_DIR}/assets/launcher.rc)
target_include_directories(tervane_launcher_resources PRIVATE
  ${PROJECT_SOURCE_DIR}/assets ${CMAKE_BINARY_DIR}/generated)
set_property(SOURCE ${PROJECT_SOURCE_DIR}/assets/launcher.rc APPEND PROPERTY OBJECT_DEPENDS
             ${PROJECT_SOURCE_DIR}/assets/icon.ico ${PROJECT_SOURCE_DIR}/assets/launcher.manifest
             ${CMAKE_BINARY_DIR}/generated/launcher_version.h)

add_executable(tervane-launcher WIN32
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_opengl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_d3d11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_win32.cpp
  $<TARGET_OBJECTS:tervane_launcher_resources>
)
target_link_libraries(tervane-launcher PRIVATE
  tervane_ui tervane_app_state tervane_imgui
  d3d11 dxgi opengl32 gdi32 dwmapi ole32 uuid shell32 fmt::fmt)
tervane_warnings(tervane-launcher)
tervane_windows_executable(tervane-launcher)
