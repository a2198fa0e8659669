# What the Linux implementation of the host layer links: X11 (window raising, the keyboard state)
# and the dynamic loader; gcc's libbacktrace when the compiler has it.
find_package(X11 REQUIRED)
set(KVR_HOST_PLATFORM_DEPS X11::X11 ${CMAKE_DL_LIBS})

# gcc's libbacktrace gives the crash report symbol names and source lines; without it the report
# falls back to module and offset.
function(kvr_host_platform_finish)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE KVR_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(KVR_LIBBACKTRACE AND IS_ABSOLUTE "${KVR_LIBBACKTRACE}" AND EXISTS "${KVR_LIBBACKTRACE}")
    # The header sits in the compiler's own include folder, found without a flag.
    target_compile_definitions(kvr_host PRIVATE KVR_HAVE_LIBBACKTRACE=1)
    target_link_libraries(kvr_host PUBLIC ${KVR_LIBBACKTRACE})
  endif()
endfunction()
