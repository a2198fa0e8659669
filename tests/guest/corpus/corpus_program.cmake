# The guest test corpus's tools and corpus_program(), shared by every test folder that builds a
# guest program (included by tests/CMakeLists.txt before the test folders).
find_program(KVR_NASM nasm)
find_program(KVR_GCC gcc)
find_program(KVR_LD ld)
find_program(KVR_OBJCOPY objcopy)
find_program(KVR_NM nm)
foreach(tool KVR_NASM KVR_GCC KVR_LD KVR_OBJCOPY KVR_NM)
  if(NOT ${tool})
    message(FATAL_ERROR "guest corpus: ${tool} not found (scripts/install-deps.sh installs it)")
  endif()
endforeach()

set(KVR_GUEST_CORPUS_DIR ${CMAKE_BINARY_DIR}/guest_corpus)
# The real-code corpus's builds (tests/guest/corpus): real_<compiler>_O<level>[_fp], compiler gcc,
# clang (ELF) or win (clang's 32-bit Windows code generation), _fp keeping the frame pointer.
set(KVR_REAL_BUILDS real_gcc_O0 real_gcc_O1 real_gcc_O2 real_gcc_O2_fp real_gcc_O3 real_gcc_O3_fp real_clang_O0
    real_clang_O2 real_win_O0 real_win_O2)
set_property(GLOBAL PROPERTY KVR_REAL_BUILDS ${KVR_REAL_BUILDS})  # for the benchmarks
set(corpus_script ${CMAKE_CURRENT_LIST_DIR}/corpus.ld)
# corpus_program(NAME OBJECT...): links objects (and archives) into <name>.elf, which keeps its
# relocations, and cuts it into sections; the caller's corpus_link_options are added to the link.
function(corpus_program name)
  set(out ${KVR_GUEST_CORPUS_DIR}/${name})
  set(object ${ARGN})
  add_custom_command(
    OUTPUT ${out}.elf ${out}.text.bin ${out}.rdata.bin ${out}.data.bin ${out}.sym ${out}.xbe
    COMMAND ${KVR_LD} -m elf_i386 -z noexecstack --emit-relocs ${corpus_link_options} -T ${corpus_script} -o ${out}.elf ${object}
    COMMAND ${KVR_OBJCOPY} -O binary --only-section=.text ${out}.elf ${out}.text.bin
    COMMAND ${KVR_OBJCOPY} -O binary --only-section=.rdata ${out}.elf ${out}.rdata.bin
    COMMAND ${KVR_OBJCOPY} -O binary --only-section=.data ${out}.elf ${out}.data.bin
    COMMAND ${KVR_NM} -n ${out}.elf > ${out}.sym
    COMMAND corpus_xbe ${out} ${out}.xbe
    DEPENDS ${object} ${corpus_script} corpus_xbe
    COMMENT "Guest corpus: ${name}")
  set(corpus_outputs ${corpus_outputs} ${out}.elf ${out}.text.bin ${out}.rdata.bin ${out}.data.bin ${out}.sym
      ${out}.xbe PARENT_SCOPE)
endfunction()
