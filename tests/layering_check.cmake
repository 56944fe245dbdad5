# Checks that the source folders include only the rooms beneath them:
#   base <- platform <- http <- core <- app, tools
# run by ctest as  cmake -DSOURCE_DIR=<src> -P layering_check.cmake
cmake_minimum_required(VERSION 3.25)

# The rooms a room may include, itself among them.
set(allowed_base base)
set(allowed_platform base platform)
set(allowed_http base platform http)
set(allowed_core base platform http core)

set(failures "")
foreach(room base platform http core)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${room}/*.hpp" "${SOURCE_DIR}/${room}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" included "${line}")
      if(NOT included IN_LIST allowed_${room})
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        string(APPEND failures "${shown} (${room}) includes ${included}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "includes against the layering:\n${failures}")
endif()
