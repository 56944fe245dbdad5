# The launcher program itself. shell_test runs it without a display (start-up
# outcomes and exit statuses); the real window is tested end to end under Xvfb
# by window_e2e.sh, which scripts/test runs (it builds a launcher of its own,
# since the manifest URL is a constant of the build).
if(TARGET tervane-launcher)
  add_executable(shell_test ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
  target_link_libraries(shell_test PRIVATE tervane_test_support GTest::gtest_main)
  target_compile_definitions(shell_test PRIVATE TERVANE_LAUNCHER_BIN="$<TARGET_FILE:tervane-launcher>")
  add_dependencies(shell_test tervane-launcher)
  tervane_warnings(shell_test)
  gtest_discover_tests(shell_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)
endif()
