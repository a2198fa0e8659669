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

# game_title(NAME PROGRAM INDEX LISTS KEY SECTIONS NAME:ADDR:x|r|w... OUT_SOURCES
#            [SOURCE FILE] [TITLE_ID ID] [CUSTOM NAMES...] [REPLACED HOOKS...] [DEPENDS FILES...]
#            [FILES N] [EXTRA_PROBES FILES...] [FIRST NAMES...]):
# a game-shaped title. A guest routine stands at every hook and probe address of
# tools/recomp/lists/KEY.hooks and KEY.probes (made by game_title_gen from the lists and
# game_routines.args), inside SECTIONS, the program's sections in address order (x code, r
# read-only data, w data). NAME.asm (or SOURCE, in the calling folder) includes game_layout.inc, the
# framework game_title.inc (or its own code) and game_routines.inc; it is linked at those addresses,
# written by make_xbe and translated as program INDEX with the same lists. CUSTOM names the
# routines whose body, arguments and result check the title gives itself (default: the guest thread
# library's waits, thread creation and thread start, which game_title.inc gives); REPLACED names the
# hooks that replace their functions outright, whose routines must never run; DEPENDS are further
# files the title includes; FILES the number of generated function files (default 4); TITLE_ID the
# certificate's title (default the game's); EXTRA_PROBES are probe lists of the title's own
# routines, translated beside the program's lists (their probes are linked into the title's program
# alone); FIRST names routines whose direct calls come before every other call, in that order. The
# generated sources go to OUT_SOURCES; the generated files lie in gen/NAME/.
function(game_title name)
  cmake_parse_arguments(G "" "PROGRAM;LISTS;OUT_SOURCES;TITLE_ID;FILES;SOURCE" "SECTIONS;CUSTOM;REPLACED;DEPENDS;EXTRA_PROBES;FIRST" ${ARGN})
  if(NOT DEFINED G_PROGRAM OR NOT G_LISTS OR NOT G_SECTIONS OR NOT G_OUT_SOURCES)
    message(FATAL_ERROR "game_title(${name}): PROGRAM, LISTS, SECTIONS and OUT_SOURCES are required")
  endif()
  if(NOT G_TITLE_ID)
    set(G_TITLE_ID 0x4A4B0031)
  endif()
  if(NOT G_SOURCE)
    set(G_SOURCE ${name}.asm)
  endif()
  if(NOT G_FILES)
    set(G_FILES 4)
  endif()
  if(NOT DEFINED G_CUSTOM)
    set(G_CUSTOM waits_hook_wait_single waits_hook_wait_multiple waits_hook_create_thread waits_note_thread_start)
  endif()
  set(lists ${PROJECT_SOURCE_DIR}/tools/recomp/lists)
  set(hooks ${lists}/${G_LISTS}.hooks)
  set(probes ${lists}/${G_LISTS}.probes)
  set(returns ${PROJECT_SOURCE_DIR}/tests/app/title/game_routines.args)
  set(framework ${PROJECT_SOURCE_DIR}/tests/app/title/game_title.inc)
  set(dir ${gen}/${name})
  file(MAKE_DIRECTORY ${dir})
  set(gen_args --key ${G_LISTS} --hooks ${hooks} --probes ${probes} --returns ${returns})
  foreach(section ${G_SECTIONS})
    list(APPEND gen_args --section ${section})
  endforeach()
  foreach(custom ${G_CUSTOM})
    list(APPEND gen_args --custom ${custom})
  endforeach()
  foreach(replaced ${G_REPLACED})
    list(APPEND gen_args --replaced ${replaced})
  endforeach()
  foreach(first ${G_FIRST})
    list(APPEND gen_args --first ${first})
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/game_layout.inc ${dir}/game_routines.inc ${dir}/${name}.ld
    COMMAND game_title_gen ${gen_args} --layout ${dir}/game_layout.inc --routines ${dir}/game_routines.inc
            --ld ${dir}/${name}.ld
    DEPENDS game_title_gen ${hooks} ${probes} ${returns}
    COMMENT "Game title ${name}: routines at the addresses of the ${G_LISTS} lists")
  set(object ${dir}/${name}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${KVR_NASM} -f elf32 -I${dir}/ -I${PROJECT_SOURCE_DIR}/tests/app/title/ -I${CMAKE_CURRENT_SOURCE_DIR}/
            -o ${object} ${CMAKE_CURRENT_SOURCE_DIR}/${G_SOURCE}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${G_SOURCE} ${framework} ${dir}/game_layout.inc ${dir}/game_routines.inc
            ${G_DEPENDS}
    COMMENT "Assembling the game title ${name}")
  set(xbe ${KVR_GUEST_CORPUS_DIR}/${name}.xbe)
  add_custom_command(
    OUTPUT ${xbe}
    COMMAND ${CMAKE_COMMAND} -DOBJECT=${object} -DSCRIPT=${dir}/${name}.ld -DOUT=${xbe} "-DSECTIONS=${G_SECTIONS}"
            -DTITLE_ID=${G_TITLE_ID} "-DTITLE=game title ${name}" -DLD=${KVR_LD} -DOBJCOPY=${KVR_OBJCOPY}
            -DNM=${KVR_NM} -DMAKE_XBE=$<TARGET_FILE:make_xbe> -P ${PROJECT_SOURCE_DIR}/tests/app/title/game_title_link.cmake
    DEPENDS ${object} ${dir}/${name}.ld make_xbe ${PROJECT_SOURCE_DIR}/tests/app/title/game_title_link.cmake
    COMMENT "Linking the game title ${name} at its sections' addresses"
    VERBATIM)
  set(extra_probes)
  foreach(extra ${G_EXTRA_PROBES})
    list(APPEND extra_probes --probes ${extra})
  endforeach()
  set(sources)
  math(EXPR last "${G_FILES} - 1")
  foreach(i RANGE ${last})
    string(LENGTH "${i}" digits)
    if(digits EQUAL 1)
      set(i 00${i})
    elseif(digits EQUAL 2)
      set(i 0${i})
    endif()
    list(APPEND sources ${gen}/${name}_${i}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${sources} ${gen}/${name}_dispatch.cpp ${gen}/${name}.h
    COMMAND recomp --xbe ${xbe} --emit ${gen} --prefix ${name} --program-index ${G_PROGRAM} --files ${G_FILES}
            --hooks ${hooks} --probes ${probes} ${extra_probes}
    DEPENDS recomp ${xbe} ${hooks} ${probes} ${G_EXTRA_PROBES}
    COMMENT "Translating the game title ${name}")
  set(${G_OUT_SOURCES} ${sources} ${gen}/${name}_dispatch.cpp PARENT_SCOPE)
endfunction()
