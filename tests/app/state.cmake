# The application state's tests: no window, fake services, real channels.
add_executable(app_state_test ${CMAKE_CURRENT_LIST_DIR}/app_state_test.cpp)
target_link_libraries(app_state_test PRIVATE tervane_app_state tervane_test_support GTest::gtest_main GTest::gmock)
target_compile_definitions(app_state_test PRIVATE
  TERVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
  TERVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
tervane_warnings(app_state_test)
gtest_discover_tests(app_state_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)
