# The window's look and screen, headless: an ImGui context with the real fonts
# and no window.
foreach(name ui_theme_test ui_screen_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${name} PRIVATE tervane_ui tervane_test_support GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TERVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TERVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  tervane_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)
endforeach()
