# libsodium, for the manifest's signature (Ed25519 and BLAKE2b), as the target
# sodium::sodium.
#
# Linux: Debian's libsodium-dev. The Windows cross build compiles the library
# from Debian's source package of the same version (1.0.18), fetched into the
# build tree at configure time (cmake/DebianSource.cmake) and never committed;
# TERVANE_SODIUM_SOURCE_DIR may point at an unpacked tree instead.
# Only the portable C code is built (no assembly, none of the CPU-specific
# variants): signature checks are rare and small, and the portable code is the
# one every machine runs alike. Randomness (never used by the launcher, which
# only verifies) would come from RtlGenRandom in advapi32, a system DLL.
if(NOT WIN32)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
  add_library(sodium::sodium ALIAS PkgConfig::SODIUM)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
tervane_debian_source(sodium_dir TERVANE_SODIUM_SOURCE_DIR libsodium 1.0.18
                      src/libsodium/include/sodium.h src/libsodium/include/sodium/version.h.in)
set(sodium_src ${sodium_dir}/src/libsodium)

enable_language(C)
# version.h as libsodium's own configure writes it for 1.0.18.
set(VERSION 1.0.18)
set(SODIUM_LIBRARY_VERSION_MAJOR 10)
set(SODIUM_LIBRARY_VERSION_MINOR 3)
set(SODIUM_LIBRARY_MINIMAL_DEF "")
# It goes beside version.h.in, into the unpacked tree, whose headers include
# each other by their plain names.
configure_file(${sodium_src}/include/sodium/version.h.in ${sodium_src}/include/sodium/version.h @ONLY)

file(GLOB_RECURSE sodium_sources ${sodium_src}/*.c)
add_library(tervane_sodium STATIC ${sodium_sources})
target_include_directories(tervane_sodium SYSTEM PUBLIC ${sodium_src}/include)
target_include_directories(tervane_sodium PRIVATE ${sodium_src}/include/sodium)
# CONFIGURED: the settings below stand in for libsodium's configure script.
target_compile_definitions(tervane_sodium PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN=1 PUBLIC SODIUM_STATIC=1)
set_target_properties(tervane_sodium PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
# Not our code: its warnings are not ours to fix.
target_compile_options(tervane_sodium PRIVATE -w)
target_link_libraries(tervane_sodium PUBLIC advapi32)
add_library(sodium::sodium ALIAS tervane_sodium)
