# GLSL compiled to SPIR-V at build time and embedded as C arrays: each file <name>.<stage> becomes
# the array spv_<name>_<stage> in the header <name>_<stage>.h, which the target finds on its
# include path and builds before its own sources. A source may #include the .glsl files beside it.
#
#   kvr_spirv_headers(gpu_tests shaders/solid.frag shaders/fullscreen.vert)
function(kvr_spirv_headers target)
  find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
  file(MAKE_DIRECTORY ${dir})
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

# One form of a GLSL source compiled with preprocessor definitions, as the array
# spv_<name>_<stage> in the header <name>_<stage>.h (the stage from the source's extension).
#
#   kvr_spirv_header_form(kvr_gfx shaders/fragment.frag ps_fragment DEFINES PIXEL_SHADER)
function(kvr_spirv_header_form target src name)
  cmake_parse_arguments(FORM "" "" "DEFINES" ${ARGN})
  find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
  file(MAKE_DIRECTORY ${dir})
  get_filename_component(src ${src} ABSOLUTE)
  get_filename_component(ext ${src} LAST_EXT)
  string(SUBSTRING ${ext} 1 -1 stage)
  set(out ${dir}/${name}_${stage}.h)
  set(defines)
  foreach(d ${FORM_DEFINES})
    list(APPEND defines -D${d})
  endforeach()
  get_filename_component(src_dir ${src} DIRECTORY)
  file(GLOB includes ${src_dir}/*.glsl)
  add_custom_command(OUTPUT ${out}
    COMMAND ${GLSLANG_VALIDATOR} -V --quiet ${defines} --vn spv_${name}_${stage} -o ${out} ${src}
    DEPENDS ${src} ${includes} COMMENT "SPIR-V ${name}.${stage}")
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
