# Sources of a Debian package for the Windows cross build (whose Debian
# libraries are Linux builds): the unpacked tree named by the cache variable
# `dir_variable` when it is set, else Debian's source package fetched into
# the build tree by scripts/fetch-debian-source at configure time (once; the
# sources are never committed). Sets `out` to the tree, which holds every file
# named after the version.
function(tervane_debian_source out dir_variable package version)
  set(${dir_variable} "" CACHE PATH
      "Unpacked ${package} ${version} sources; empty: fetch Debian's source package into the build tree")
  if(${dir_variable})
    set(tree ${${dir_variable}})
  else()
    execute_process(
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source ${package} ${version}
              ${CMAKE_BINARY_DIR}/third_party/${package} ${ARGN}
      OUTPUT_VARIABLE tree
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the sources of ${package} ${version} could not be fetched (scripts/fetch-debian-source); "
                          "set ${dir_variable} to an unpacked tree")
    endif()
  endif()
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${tree}/${file})
      message(FATAL_ERROR "${tree}/${file} not found")
    endif()
  endforeach()
  message(STATUS "${package} sources: ${tree}")
  set(${out} ${tree} PARENT_SCOPE)
endfunction()
