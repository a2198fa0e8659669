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
set(corpus_script ${CMAKE_CURRENT_LIST_DIR}/corpus.ld)
# corpus_program(NAME OBJECT): links an object into <name>.elf and cuts it into sections.
function(corpus_program name object)
  set(out ${KVR_GUEST_CORPUS_DIR}/${name})
  add_custom_command(
    OUTPUT ${out}.elf ${out}.text.bin ${out}.rdata.bin ${out}.data.bin ${out}.sym ${out}.xbe
    COMMAND ${KVR_LD} -m elf_i386 -T ${corpus_script} -o ${out}.elf ${object}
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
