# Shader sources carried as text in the program, byte for byte as they are compiled: each source
# becomes `extern const char <NAME>[]` (its bytes and a NUL) and `<NAME>_length` (without the NUL)
# in a generated C++ file of the target. The source's `#include "file"` lines are replaced by the
# files beside it (as the build's shader compiler reads them), so the text needs no include
# support from whoever compiles it again.
#
#   kvr_embed_text(kvr_gfx NAME vsh_spec_fragment_source SOURCE src/shaders/ff_fragment.frag)
set(KVR_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DNAME=<symbol> -DIN=<source> -DOUT=<file.cpp> -P KvrEmbedText.cmake
  get_filename_component(dir ${IN} DIRECTORY)
  file(READ ${IN} text)
  string(REGEX REPLACE "#extension GL_GOOGLE_include_directive[^\n]*\n" "" text "${text}")
  foreach(round RANGE 8)
    string(REGEX MATCH "#include \"([^\"]+)\"[^\n]*\n?" line "${text}")
    if(NOT line)
      break()
    endif()
    file(READ ${dir}/${CMAKE_MATCH_1} included)
    string(FIND "${text}" "${line}" at)
    string(LENGTH "${line}" line_length)
    string(SUBSTRING "${text}" 0 ${at} head)
    math(EXPR rest_at "${at} + ${line_length}")
    string(SUBSTRING "${text}" ${rest_at} -1 rest)
    set(text "${head}${included}${rest}")
  endforeach()
  file(WRITE ${OUT}.txt "${text}")
  file(READ ${OUT}.txt hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  file(WRITE ${OUT} "// Generated from ${IN}.\n#include <cstddef>\n"
                    "extern const char ${NAME}[] = {\n${bytes}0};\n"
                    "extern const size_t ${NAME}_length = ${length};\n")
  return()
endif()

function(kvr_embed_text target)
  cmake_parse_arguments(PARSE_ARGV 1 e "" "NAME;SOURCE" "")
  get_filename_component(src ${e_SOURCE} ABSOLUTE)
  get_filename_component(src_dir ${src} DIRECTORY)
  file(GLOB includes ${src_dir}/*.glsl)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${e_NAME}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNAME=${e_NAME} -DIN=${src} -DOUT=${out} -P ${KVR_EMBED_TEXT_SCRIPT}
    DEPENDS ${src} ${includes} ${KVR_EMBED_TEXT_SCRIPT} COMMENT "Text ${e_NAME}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
