# Warnings for the project's own targets (third-party code is included as SYSTEM).
option(TERVANE_WERROR "Treat warnings as errors" OFF)
function(tervane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
    # A discarded Status, Result or Error is always a mistake: never a warning.
    -Werror=unused-result)
  if(TERVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
