# Third-party code for the Windows cross build. Debian's header-only libraries
# reach the cross compiler through a folder of links to exactly those
# libraries: putting /usr/include itself on the path would mix the host's C
# library headers into the build. GoogleTest is built from its sources.
set(TERVANE_CROSS_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${TERVANE_CROSS_INCLUDE})
foreach(library nlohmann spdlog fmt stb)
  if(EXISTS /usr/include/${library} AND NOT EXISTS ${TERVANE_CROSS_INCLUDE}/${library})
    file(CREATE_LINK /usr/include/${library} ${TERVANE_CROSS_INCLUDE}/${library} SYMBOLIC)
  endif()
endforeach()
foreach(library spdlog fmt)
  if(NOT EXISTS ${TERVANE_CROSS_INCLUDE}/${library})
    message(FATAL_ERROR "${library} headers not found in /usr/include (run scripts/setup)")
  endif()
endforeach()

# fmt without its compiled library (Debian's spdlog is configured for an
# external fmt); spdlog in its header-only form.
add_library(tervane_cross_fmt INTERFACE)
target_include_directories(tervane_cross_fmt SYSTEM INTERFACE ${TERVANE_CROSS_INCLUDE})
target_compile_definitions(tervane_cross_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tervane_cross_fmt)

add_library(tervane_cross_spdlog INTERFACE)
target_link_libraries(tervane_cross_spdlog INTERFACE tervane_cross_fmt)
add_library(spdlog::spdlog ALIAS tervane_cross_spdlog)

# Windows 10 APIs; wide-character Win32 entry points only.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

if(TERVANE_BUILD_TESTS)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  if(NOT EXISTS ${GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${GTEST_SOURCE_DIR} (run scripts/setup)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Each executable the project ships loads the DLLs it imports from System32
# alone (src/platform/load_config_win32.cpp: the load configuration with
# DependentLoadFlags); after the link, cmake/pe_load_config.py points the
# image's load configuration entry at it, which GNU ld leaves empty.
# scripts/check-pe checks both.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(tervane_windows_executable target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/load_config_win32.cpp)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/pe_load_config.py $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
