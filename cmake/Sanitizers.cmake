# TERVANE_SANITIZE: empty, "address,undefined" or "thread". Applied to every
# target of the project so that libraries and tests agree.
set(TERVANE_SANITIZE "" CACHE STRING "Sanitizers to build with")
if(TERVANE_SANITIZE)
  add_compile_options(-fsanitize=${TERVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TERVANE_SANITIZE})
endif()
