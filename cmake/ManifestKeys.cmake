# Stops the configuration unless the variable named `variable` holds nothing,
# or one or two minisign Ed25519 public keys separated by ";": each the base64
# line of a .pub file (56 characters; "RW" and one of Q R S T encode the
# algorithm "Ed" and the id's first bits), as `minisign -G` writes it.
function(tervane_check_manifest_keys variable)
  set(keys "${${variable}}")
  list(LENGTH keys count)
  if(count GREATER 2)
    message(FATAL_ERROR "${variable} holds ${count} keys; at most two (the current and the next) are allowed")
  endif()
  foreach(key IN LISTS keys)
    if(NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
      set(bad TRUE)
    else()
      string(LENGTH "${key}" length)
      if(NOT length EQUAL 56)
        set(bad TRUE)
      endif()
    endif()
    if(bad)
      message(FATAL_ERROR "${variable} must hold minisign public keys (the \"RW...\" line of a .pub file "
                          "written by minisign -G), not \"${key}\"")
    endif()
  endforeach()
endfunction()
