# The fuzz targets: each row is the target's name and what it links: libraries, or sources of the
# project (a path ending in .cpp, for a parser whose library does not build with the fuzzer's clang). tools/fuzz builds
# them with libFuzzer (-DKVR_FUZZ=ON, clang); tests/fuzz runs each over its seeds in every build.
set(KVR_FUZZ_TARGETS
  "fuzz_parse_xbe:kvr_app"
  "fuzz_xdvdfs_walk:kvr_app"
  "fuzz_xdvdfs_image:kvr_app"
  "fuzz_translate_path:kvr_kernel"
  "fuzz_settings:kvr_app"
  "fuzz_bindings:kvr_app"
  "fuzz_launch_data:kvr_app"
  "fuzz_recomp_lists:tools/recomp/recomp_lists.cpp"
  "fuzz_vsh_decode:kvr_guest"
  "fuzz_texture_decode:kvr_gfx"
  "fuzz_mixer_blocks:kvr_audio"
  "fuzz_guest_printf:kvr_kernel")

# kvr_fuzz_executable(NAME TARGET SOURCES... ): an executable of one fuzz target's source and the
# given other sources, linked with the target's libraries.
function(kvr_fuzz_executable name target)
  foreach(row ${KVR_FUZZ_TARGETS})
    string(REPLACE ":" ";" parts "${row}")
    list(GET parts 0 row_name)
    list(GET parts 1 row_libs)
    if(row_name STREQUAL target)
      add_executable(${name} ${PROJECT_SOURCE_DIR}/tools/fuzz/${target}.cpp ${ARGN})
      string(REPLACE "," ";" row_libs "${row_libs}")
      foreach(item ${row_libs})
        if(item MATCHES "\\.cpp$")
          get_filename_component(folder ${PROJECT_SOURCE_DIR}/${item} DIRECTORY)
          target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/${item})
          target_include_directories(${name} PRIVATE ${folder})
        else()
          target_link_libraries(${name} PRIVATE ${item})
        endif()
      endforeach()
      target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/fuzz ${PROJECT_SOURCE_DIR}/tests)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no fuzz target ${target}")
endfunction()
