# The tervane-launcher executable: the start-up sequence (main.cpp), the frame
# driver and the OpenGL renderer shared with the Windows shell
# (frame_driver.cpp, renderer.cpp, renderer_opengl.cpp), the GLFW window shell
# (shell_glfw.cpp) and the GTK dialogs (dialogs_gtk.cpp) over the application
# state and the screen.
#
# Debian's libimgui.a already contains the GLFW and OpenGL 3 backends, so the
# shell links it with GLFW and libGL. Only this target links GLFW and GTK: the
# check below stops the configuration when the core, a tool or a core test
# would link one of them.

# ---------------------------------------------------------------------------
# No GUI library below the window: the core, the tools and the core's tests
# must not link GLFW or GTK, directly or through another library. Checked once
# every target of the project is defined (deferred to the end of the top-level
# CMakeLists.txt).

# Appends to `out_var` every library `item` links, following targets through
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES (generator expressions unwrapped).
function(tervane_link_closure item out_var)
  set(seen ${${out_var}})
  set(queue ${item})
  while(queue)
    list(POP_FRONT queue current)
    string(REGEX REPLACE "\\$<[A-Za-z_]+:" "" current "${current}")
    string(REPLACE ">" "" current "${current}")
    string(REGEX REPLACE "^::@\\(.*\\);" "" current "${current}")  # scope markers of linked targets
    if(current STREQUAL "" OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(TARGET ${current})
      get_target_property(type ${current} TYPE)
      set(props INTERFACE_LINK_LIBRARIES)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(imported ${current} IMPORTED)
        if(NOT imported)
          list(APPEND props LINK_LIBRARIES)
        endif()
      endif()
      foreach(prop ${props})
        get_target_property(libs ${current} ${prop})
        if(libs)
          list(APPEND queue ${libs})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# The GUI libraries, by name: targets and pkg-config imports named after them
# and the library files they resolve to. (An imported target defined in a
# subdirectory is not visible here, so its name counts as well as its files.)
function(tervane_is_gui_library item out_var)
  set(gui OFF)
  string(TOLOWER "${item}" lower)
  if(lower MATCHES "glfw|gtk|gdk-3")
    set(gui ON)
  endif()
  set(${out_var} ${gui} PARENT_SCOPE)
endfunction()

# All targets defined in `dir` and its subdirectories.
function(tervane_targets_below dir out_var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tervane_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

function(tervane_check_no_gui_below_window)
  set(checked tervane_core)
  tervane_targets_below(${CMAKE_SOURCE_DIR}/tools tool_targets)
  list(APPEND checked ${tool_targets})
  # The core's tests: every test target that does not test the window itself
  # (those link the application state or the screen).
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests AND TERVANE_BUILD_TESTS)
    tervane_targets_below(${CMAKE_SOURCE_DIR}/tests test_targets)
    foreach(target ${test_targets})
      set(closure)
      tervane_link_closure(${target} closure)
      if(NOT "tervane_app_state" IN_LIST closure AND NOT "tervane_ui" IN_LIST closure)
        list(APPEND checked ${target})
      endif()
    endforeach()
  endif()
  foreach(target ${checked})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set(closure)
    tervane_link_closure(${target} closure)
    foreach(item ${closure})
      tervane_is_gui_library(${item} gui)
      if(gui)
        message(FATAL_ERROR "${target} links the GUI library ${item}; only tervane-launcher may "
                            "link GLFW or GTK")
      endif()
    endforeach()
  endforeach()
  list(LENGTH checked count)
  message(STATUS "No GLFW or GTK in the core, the tools and the core tests (${count} targets checked)")
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tervane_check_no_gui_below_window)

if(WIN32)
  return()  # the Windows shell has its own target
endif()

pkg_check_modules(SHELL_IMGUI REQUIRED IMPORTED_TARGET GLOBAL imgui)
pkg_check_modules(SHELL_GLFW REQUIRED IMPORTED_TARGET GLOBAL glfw3)
pkg_check_modules(SHELL_GL REQUIRED IMPORTED_TARGET GLOBAL gl)
pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)

if(NOT TARGET tervane_app_state OR NOT TARGET tervane_ui)
  message(WARNING "tervane-launcher needs the tervane_app_state and tervane_ui libraries; not built")
  return()
endif()

add_executable(tervane-launcher
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_opengl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_glfw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_gtk.cpp
)
target_link_libraries(tervane-launcher PRIVATE
  tervane_ui tervane_app_state
  PkgConfig::SHELL_IMGUI PkgConfig::SHELL_GLFW PkgConfig::SHELL_GL PkgConfig::SHELL_GTK
  ${CMAKE_DL_LIBS} fmt::fmt)
tervane_warnings(tervane-launcher)

