# The application state: pure logic over the core. It must never link a GUI
# library, so that its tests run without a window.
add_library(tervane_app_state STATIC ${CMAKE_CURRENT_LIST_DIR}/app.cpp ${CMAKE_CURRENT_LIST_DIR}/progress_text.cpp)
target_include_directories(tervane_app_state PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tervane_app_state PUBLIC tervane_core PRIVATE fmt::fmt)
tervane_warnings(tervane_app_state)

# Guard: the state's own link list names no GUI library.
get_target_property(state_links tervane_app_state LINK_LIBRARIES)
foreach(link IN LISTS state_links)
  if(link MATCHES "[Gg][Ll][Ff][Ww]|[Gg][Tt][Kk]|[Ii][Mm][Gg][Uu][Ii]")
    message(FATAL_ERROR "tervane_app_state must not link ${link}")
  endif()
endforeach()
