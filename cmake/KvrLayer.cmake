# One static library per layer of src/. Every .cpp in the layer's folder (and in the
# listed subfolders) is part of it, so a module is added by adding its file.
#
#   kvr_layer(NAME kvr_host DIR host SUBDIRS linux DEPS SDL2::SDL2)
#
# A layer with no sources yet is an INTERFACE library, so its dependants link either way.
function(kvr_layer)
  cmake_parse_arguments(L "" "NAME;DIR" "SUBDIRS;DEPS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub ${L_SUBDIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  set(sources)
  foreach(dir ${dirs})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
endfunction()
