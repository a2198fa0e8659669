# Test titles booted by the real program, shared by the tests and the benchmarks: a title is
# assembled from NAME.asm in the calling folder, wrapped into an executable, translated at build
# time, and linked with start-up into a program of its own. The caller sets KVR_GUEST_CORPUS_DIR,
# corpus_script and corpus_outputs (as for corpus_program) and `gen`, the folder for generated sources.

# title_translation(NAME PROGRAM_INDEX OUT_SOURCES [DEPENDS FILES...]): NAME.asm assembled into
# guest_corpus/NAME.xbe and translated as program PROGRAM_INDEX; the generated sources go to
# OUT_SOURCES. FILES are sources NAME.asm includes (searched in the calling folder).
function(title_translation name index out)
  cmake_parse_arguments(T "" "" "DEPENDS" ${ARGN})
  set(object ${KVR_GUEST_CORPUS_DIR}/obj/${name}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${KVR_NASM} -f elf32 -I${CMAKE_CURRENT_SOURCE_DIR}/ -o ${object} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.asm
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.asm ${T_DEPENDS})
  corpus_program(${name} ${object})
  add_custom_command(
    OUTPUT ${gen}/${name}_000.cpp ${gen}/${name}_dispatch.cpp ${gen}/${name}.h
    COMMAND recomp --xbe ${KVR_GUEST_CORPUS_DIR}/${name}.xbe --emit ${gen} --prefix ${name} --program-index ${index}
            --files 1
    DEPENDS recomp ${KVR_GUEST_CORPUS_DIR}/${name}.xbe
    COMMENT "Translating the test title ${name}")
  set(${out} ${gen}/${name}_000.cpp ${gen}/${name}_dispatch.cpp PARENT_SCOPE)
endfunction()

# title_program(TARGET SOURCES...): the program's start-up with the translations in SOURCES.
function(title_program target)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/main.cpp ${ARGN})
  target_include_directories(${target} PRIVATE ${gen})
  target_link_libraries(${target} PRIVATE kvr_app)
endfunction()
