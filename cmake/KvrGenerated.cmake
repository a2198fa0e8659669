# The translated code of the player's own executables. Name them when configuring:
#
#   cmake -B build -DKVR_KAVO_XBE=/path/to/default.xbe -DKVR_TS1_XBE=/path/to/ts1.xbe
#   (or -DKVR_GAME_DIR=/path/to/game/files, which finds both there)
#
# The build then runs tools/recomp on each into generated/<key>/ and compiles the result into
# KavoRecomp. Without them the program builds all the same and says that the program is not built
# in. Each program is split into KVR_GENERATED_FILES files of translated functions (empty ones pad;
# the recompiler stops with a clear error when the program needs more).
# Each program is translated with its hook and probe lists, tools/recomp/lists/<key>.hooks and
# <key>.probes: every listed address must be code of the executable (a missing one stops the
# build), and editing a list translates the program again.
set(KVR_GAME_DIR "" CACHE PATH "Folder with the player's game files (default.xbe, ts1.xbe)")
set(KVR_KAVO_XBE "" CACHE FILEPATH "The player's default.xbe")
set(KVR_TS1_XBE "" CACHE FILEPATH "The player's ts1.xbe")
set(KVR_GENERATED_FILES 128 CACHE STRING "Function files per translated program")
# The recompiler keeps each file's text near 1 MiB (a few hundred MB of compiler memory at -O2);
# with the Ninja generator the files also compile in a job pool of their own, so the build's peak
# memory stays bounded whatever -j the player gives. Empty: one job per 1.5 GiB of the machine's
# memory. Other generators ignore the pool, and -j alone bounds them.
set(KVR_GENERATED_JOBS "" CACHE STRING "Translated files compiled at once with Ninja (empty: by the machine's memory)")

# The executable named `name` in `folder`, whatever the case of its name.
function(kvr_find_executable folder name out)
  set(${out} "" PARENT_SCOPE)
  if(NOT folder OR NOT IS_DIRECTORY "${folder}")
    return()
  endif()
  file(GLOB entries "${folder}/*")
  string(TOLOWER "${name}" wanted)
  foreach(entry ${entries})
    get_filename_component(base "${entry}" NAME)
    string(TOLOWER "${base}" lower)
    if(lower STREQUAL wanted)
      set(${out} "${entry}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Translates one program's executable and adds its files to `target`.
function(kvr_add_translation target key index xbe)
  set(out ${PROJECT_SOURCE_DIR}/generated/${key})
  file(MAKE_DIRECTORY ${out})
  set(sources ${out}/${key}_dispatch.cpp)
  math(EXPR last "${KVR_GENERATED_FILES} - 1")
  foreach(n RANGE ${last})
    string(LENGTH "${n}" digits)
    if(digits EQUAL 1)
      set(n "00${n}")
    elseif(digits EQUAL 2)
      set(n "0${n}")
    endif()
    list(APPEND sources ${out}/${key}_${n}.cpp)
  endforeach()
  set(lists ${PROJECT_SOURCE_DIR}/tools/recomp/lists/${key})
  add_custom_command(
    OUTPUT ${sources} ${out}/${key}.h
    COMMAND recomp --xbe ${xbe} --hooks ${lists}.hooks --probes ${lists}.probes --emit ${out} --prefix ${key}
            --program-index ${index} --files ${KVR_GENERATED_FILES}
    DEPENDS recomp ${xbe} ${lists}.hooks ${lists}.probes
    COMMENT "Translating ${xbe} (program ${key})")
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} PRIVATE ${out})
  message(STATUS "KavoRecomp: program ${key} is translated from ${xbe}")
endfunction()

# The job pool of the translated files: `target` compiles only them and its main file.
function(kvr_generated_job_pool target)
  set(jobs "${KVR_GENERATED_JOBS}")
  if(NOT jobs)
    cmake_host_system_information(RESULT memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
    math(EXPR jobs "${memory_mib} * 2 / 3072")
  endif()
  if(jobs LESS 1)
    set(jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS kvr_generated=${jobs})
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE kvr_generated)
  message(STATUS "KavoRecomp: translated files compile at most ${jobs} at once (with Ninja)")
endfunction()

function(kvr_add_generated_code target)
  set(kavo "${KVR_KAVO_XBE}")
  set(ts1 "${KVR_TS1_XBE}")
  if(NOT kavo)
    kvr_find_executable("${KVR_GAME_DIR}" default.xbe kavo)
  endif()
  if(NOT ts1)
    kvr_find_executable("${KVR_GAME_DIR}" ts1.xbe ts1)
  endif()
  if(kavo)
    kvr_add_translation(${target} kavo 0 "${kavo}")
  endif()
  if(ts1)
    kvr_add_translation(${target} ts1 1 "${ts1}")
  endif()
  if(kavo OR ts1)
    kvr_generated_job_pool(${target})
  endif()
endfunction()
