# Cross build for 64-bit Windows with mingw-w64. The posix thread model is the
# one whose libstdc++ has std::mutex and std::thread; the runtime is linked
# statically so that the executables import only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TERVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TERVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TERVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TERVANE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TERVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The loader's protections (random base address with 64 bits of entropy, no
# code from data pages) are binutils' defaults; named here so that they stay
# on whatever the linker's defaults become. scripts/check-pe checks them.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat")
