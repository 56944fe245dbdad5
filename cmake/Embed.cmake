# Compiles files into the program as byte arrays, generated at build time.
#
#   tervane_embed(<target> <name> <file>)
#
# adds to <target> a generated source that defines
#
#   std::span<const unsigned char> tervane::embedded::<name>();
#
# returning the bytes of <file>. The array is regenerated whenever the file
# changes. The same file, run with `cmake -P`, is the generator.

if(CMAKE_SCRIPT_MODE_FILE)
  # Generator: INPUT, OUTPUT and NAME are given with -D.
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 0x.. for every byte, 32 bytes to a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${INPUT}; do not edit.\n"
    "#include <cstddef>\n#include <span>\n\n"
    "namespace tervane::embedded {\nnamespace {\n"
    "// One byte more than the file, so that an empty file still gives an array.\n"
    "const unsigned char bytes[] = {\n${bytes}0x00};\n"
    "}  // namespace\n\n"
    "std::span<const unsigned char> ${NAME}() { return {bytes, ${size}}; }\n\n"
    "}  // namespace tervane::embedded\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(TERVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tervane_embed target name file)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DNAME=${name}
            -P ${TERVANE_EMBED_SCRIPT}
    DEPENDS ${file} ${TERVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
