# Checks that each room of the source tree includes only the rooms beneath it:
#   base <- platform <- http <- core <- core/patch <- app, tools
# (core's own files outside core/patch never include the patch engine; the
# window and the command-line tools never include each other).
# Run by ctest as  cmake -DROOT_DIR=<project root> -P layering_check.cmake
cmake_minimum_required(VERSION 3.25)

# Each room: the folder its files are in, and the rooms it may include
# (itself among them). An include names its room by its leading folders:
# "core/patch/x.hpp" is in core/patch, "core/x.hpp" in core.
set(rooms base platform http core core/patch app tools)
set(folder_base src/base)
set(folder_platform src/platform)
set(folder_http src/http)
set(folder_core src/core)
set(folder_core/patch src/core/patch)
set(folder_app src/app)
set(folder_tools tools)
set(allowed_base base)
set(allowed_platform base platform)
set(allowed_http base platform http)
set(allowed_core base platform http core)
set(allowed_core/patch base platform http core core/patch)
set(allowed_app base platform http core core/patch app)
set(allowed_tools base platform http core core/patch tools)

# The room an include line names, or "" for a room-less include (a file of
# the same folder, a generated header, a tool's own sub-folder).
function(included_room line out)
  string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]*)\".*" "\\1" path "${line}")
  set(room "")
  foreach(candidate core/patch base platform http core app tools)
    if(path MATCHES "^${candidate}/" AND room STREQUAL "")
      set(room ${candidate})
    endif()
  endforeach()
  set(${out} "${room}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(room IN LISTS rooms)
  file(GLOB_RECURSE sources "${ROOT_DIR}/${folder_${room}}/*.hpp" "${ROOT_DIR}/${folder_${room}}/*.cpp")
  foreach(source IN LISTS sources)
    # A file of core/patch is in that room, not in core's.
    if(room STREQUAL "core" AND source MATCHES "/src/core/patch/")
      continue()
    endif()
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS includes)
      included_room("${line}" included)
      if(NOT included STREQUAL "" AND NOT included IN_LIST allowed_${room})
        file(RELATIVE_PATH shown "${ROOT_DIR}" "${source}")
        string(APPEND failures "${shown} (${room}) includes ${included}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "includes against the layering:\n${failures}")
endif()
