# Stops the configuration unless the variable named `variable` holds a dotted
# IPv4 address: four decimal numbers 0-255 without leading zeros (a leading
# zero reads as octal to some parsers), e.g. 192.0.2.10.
function(tervane_check_ipv4 variable)
  set(value "${${variable}}")
  set(valid FALSE)
  if(value MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    # Later MATCHES tests overwrite CMAKE_MATCH_<n>: take the parts first.
    set(parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    set(valid TRUE)
    foreach(part IN LISTS parts)
      string(LENGTH "${part}" length)
      if(length GREATER 3 OR (length GREATER 1 AND part MATCHES "^0") OR part GREATER 255)
        set(valid FALSE)
      endif()
    endforeach()
  endif()
  if(NOT valid)
    message(FATAL_ERROR "${variable} must be a dotted IPv4 address such as 192.0.2.10, not \"${value}\"")
  endif()
endfunction()
