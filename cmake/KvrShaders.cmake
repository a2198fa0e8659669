# GLSL compiled to SPIR-V at build time and embedded as C arrays.
#
# Per file: each file <name>.<stage> becomes the array spv_<name>_<stage> in the header
# <name>_<stage>.h, which the target finds on its include path and builds before its own sources.
# A source may #include the .glsl files beside it.
#
#   kvr_spirv_headers(gpu_tests shaders/solid.frag shaders/fullscreen.vert)
#
# One form of a source: the stage and the preprocessor definitions are given, so that one source
# compiles into several shaders. Several SOURCES are joined in order into one text before it is
# compiled (the first holds the #version line). The array is spv_<NAME>_<STAGE> in <NAME>_<STAGE>.h.
#
#   kvr_spirv_headers(kvr_gfx NAME vertex_program_test STAGE comp
#                     SOURCES src/shaders/vertex_program.vert DEFINES KVR_VSH_COMPUTE KVR_VSH_TEST)
set(KVR_JOIN_FILES ${CMAKE_CURRENT_LIST_DIR}/KvrJoinFiles.cmake)

function(kvr_spirv_headers target)
  find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
  file(MAKE_DIRECTORY ${dir})
  cmake_parse_arguments(PARSE_ARGV 1 form "" "NAME;STAGE" "SOURCES;DEFINES")
  if(form_NAME)
    if(NOT form_STAGE OR NOT form_SOURCES)
      message(FATAL_ERROR "kvr_spirv_headers: a NAME form needs STAGE and SOURCES")
    endif()
    set(sources)
    set(depends)
    foreach(src ${form_SOURCES})
      get_filename_component(src ${src} ABSOLUTE)
      list(APPEND sources ${src})
      get_filename_component(src_dir ${src} DIRECTORY)
      file(GLOB includes ${src_dir}/*.glsl)
      list(APPEND depends ${src} ${includes})
    endforeach()
    list(LENGTH sources source_count)
    list(GET sources 0 input)
    set(join_command)
    if(source_count GREATER 1)
      # Includes are looked up beside the joined text's first source.
      list(GET sources 0 first)
      get_filename_component(first_dir ${first} DIRECTORY)
      set(input ${dir}/${form_NAME}_${form_STAGE}.joined.${form_STAGE})
      string(REPLACE ";" "|" source_list "${sources}")
      set(join_command COMMAND ${CMAKE_COMMAND} -DOUT=${input} -DIN=${source_list} -P ${KVR_JOIN_FILES})
      set(include_flag -I${first_dir})
    endif()
    set(define_flags)
    foreach(d ${form_DEFINES})
      list(APPEND define_flags -D${d})
    endforeach()
    set(out ${dir}/${form_NAME}_${form_STAGE}.h)
    add_custom_command(OUTPUT ${out}
      ${join_command}
      COMMAND ${GLSLANG_VALIDATOR} -V --quiet -S ${form_STAGE} ${define_flags} ${include_flag}
              --vn spv_${form_NAME}_${form_STAGE} -o ${out} ${input}
      DEPENDS ${depends} COMMENT "SPIR-V ${form_NAME}.${form_STAGE}" VERBATIM)
    target_sources(${target} PRIVATE ${out})
    target_include_directories(${target} PRIVATE ${dir})
    return()
  endif()
  set(headers)
  foreach(src ${ARGN})
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(ext ${src} LAST_EXT)
    string(SUBSTRING ${ext} 1 -1 stage)
    set(out ${dir}/${name}_${stage}.h)
    # Sources may include the .glsl files beside them.
    get_filename_component(src_dir ${src} DIRECTORY)
    file(GLOB includes ${src_dir}/*.glsl)
    add_custom_command(OUTPUT ${out}
      COMMAND ${GLSLANG_VALIDATOR} -V --quiet --vn spv_${name}_${stage} -o ${out} ${src}
      DEPENDS ${src} ${includes} COMMENT "SPIR-V ${name}.${stage}")
    list(APPEND headers ${out})
  endforeach()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

