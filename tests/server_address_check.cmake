# The configure-time check of the game server address, run by ctest as
#   cmake -DMODULE=<cmake/ServerAddress.cmake> -P server_address_check.cmake
# Each value is checked in a child cmake, since a refused one stops the script.
cmake_minimum_required(VERSION 3.25)
include(${MODULE})
if(DEFINED ADDRESS)
  set(TERVANE_SERVER_ADDRESS "${ADDRESS}")
  tervane_check_ipv4(TERVANE_SERVER_ADDRESS)
  return()
endif()

set(accepted 192.0.2.10 127.0.0.1 0.0.0.0 255.255.255.255 10.20.0.199)
set(refused "" 1.2.3 1.2.3.4.5 256.1.1.1 1.2.3.1000 01.2.3.4 a.b.c.d " 1.2.3.4" 1..2.3 example.com ::1)
set(failures "")
foreach(value IN LISTS accepted refused)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} "-DADDRESS=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(value IN_LIST accepted AND NOT rc EQUAL 0)
    string(APPEND failures "refused \"${value}\": ${err}\n")
  elseif(NOT value IN_LIST accepted AND rc EQUAL 0)
    string(APPEND failures "accepted \"${value}\"\n")
  elseif(NOT value IN_LIST accepted AND NOT err MATCHES "must be a dotted IPv4 address")
    string(APPEND failures "refused \"${value}\" without the expected message: ${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
