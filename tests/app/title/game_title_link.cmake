# Links a game-shaped test title and writes it as an Xbox executable (run with cmake -P):
#   -DOBJECT= -DSCRIPT= (the generated linker script) -DOUT= (the .xbe; the .elf and section
#   images go beside it) -DSECTIONS=NAME:ADDR:x|r|w;... -DTITLE_ID= -DTITLE= -DLD= -DOBJCOPY= -DNM=
#   -DMAKE_XBE=
# The entry point is _start and the import table kernel_thunk, both read from the linked symbols.
get_filename_component(dir ${OUT} DIRECTORY)
get_filename_component(stem ${OUT} NAME_WE)
set(prefix ${dir}/${stem})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "${line}\n${output}${error}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run(${LD} -m elf_i386 -T ${SCRIPT} -o ${prefix}.elf ${OBJECT})
run(${NM} ${prefix}.elf)
set(symbols "${output}")
foreach(symbol _start kernel_thunk)
  if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${symbol}\n")
    message(FATAL_ERROR "${prefix}.elf has no symbol ${symbol}")
  endif()
  set(${symbol} 0x${CMAKE_MATCH_1})
endforeach()

set(section_args)
foreach(section ${SECTIONS})
  string(REPLACE ":" ";" parts ${section})
  list(GET parts 0 name)
  list(GET parts 1 address)
  list(GET parts 2 kind)
  # Executable 4, writable 1, preloaded 2.
  if(kind STREQUAL "x")
    set(flags 6)
  elseif(kind STREQUAL "r")
    set(flags 2)
  else()
    set(flags 3)
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" file_name ${name})
  run(${OBJCOPY} -O binary --only-section=${name} ${prefix}.elf ${prefix}.${file_name}.bin)
  list(APPEND section_args --section ${name}:${address}:${prefix}.${file_name}.bin:0:${flags})
endforeach()

run(${MAKE_XBE} -o ${OUT} --entry ${_start} --title-id ${TITLE_ID} --title ${TITLE} ${section_args}
    --thunk-address ${kernel_thunk})
