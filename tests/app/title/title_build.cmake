# Test titles booted by the real program, shared by the tests and the benchmarks: a title is
# assembled from NAME.asm in the calling folder, wrapped into an executable, translated at build
# time, and linked with start-up into a program of its own. The caller sets KVR_GUEST_CORPUS_DIR,
# corpus_script and corpus_outputs (as for corpus_program) and `gen`, the folder for generated sources.

# title_translation(NAME PROGRAM_INDEX OUT_SOURCES [DEPENDS FILES...] [LISTS KEY] [HOOKS FILE]
#                   [PROBES FILE] [LISTS_MAY_MISS]): NAME.asm assembled into guest_corpus/NAME.xbe
# and translated as program PROGRAM_INDEX; the generated sources go to OUT_SOURCES. FILES are
# sources NAME.asm includes (searched in the calling folder). LISTS KEY takes the hook and probe
# lists of program KEY (kavo, ts1) from tools/recomp/lists; HOOKS and PROBES name list files of
# their own (in place of the key's). LISTS_MAY_MISS leaves out, with a note each, the entries whose
# address is not code of the title (a title holds only a little of the program's code). Editing a
# list translates the title again.
function(title_translation name index out)
  cmake_parse_arguments(T "LISTS_MAY_MISS" "LISTS;HOOKS;PROBES" "DEPENDS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "title_translation(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(T_LISTS)
    if(NOT T_HOOKS)
      set(T_HOOKS ${PROJECT_SOURCE_DIR}/tools/recomp/lists/${T_LISTS}.hooks)
    endif()
    if(NOT T_PROBES)
      set(T_PROBES ${PROJECT_SOURCE_DIR}/tools/recomp/lists/${T_LISTS}.probes)
    endif()
  endif()
  set(lists)
  set(list_files)
  if(T_HOOKS)
    list(APPEND lists --hooks ${T_HOOKS})
    list(APPEND list_files ${T_HOOKS})
  endif()
  if(T_PROBES)
    list(APPEND lists --probes ${T_PROBES})
    list(APPEND list_files ${T_PROBES})
  endif()
  if(T_LISTS_MAY_MISS)
    list(APPEND lists --lists-may-miss)
  endif()
  set(object ${KVR_GUEST_CORPUS_DIR}/obj/${name}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${KVR_NASM} -f elf32 -I${CMAKE_CURRENT_SOURCE_DIR}/ -o ${object} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.asm
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.asm ${T_DEPENDS})
  corpus_program(${name} ${object})
  add_custom_command(
    OUTPUT ${gen}/${name}_000.cpp ${gen}/${name}_dispatch.cpp ${gen}/${name}.h
    COMMAND recomp --xbe ${KVR_GUEST_CORPUS_DIR}/${name}.xbe ${lists} --emit ${gen} --prefix ${name}
            --program-index ${index} --files 1
    DEPENDS recomp ${KVR_GUEST_CORPUS_DIR}/${name}.xbe ${list_files}
    COMMENT "Translating the test title ${name}")
  set(${out} ${gen}/${name}_000.cpp ${gen}/${name}_dispatch.cpp PARENT_SCOPE)
endfunction()

# title_program(TARGET SOURCES...): the program's start-up with the translations in SOURCES.
function(title_program target)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/main.cpp ${ARGN})
  target_include_directories(${target} PRIVATE ${gen})
  target_link_libraries(${target} PRIVATE kvr_app)
endfunction()
