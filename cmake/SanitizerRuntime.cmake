# The shared AddressSanitizer runtime of the compiler in use, which the
# interpreter must preload to run a sanitized module, found the compiler's
# own way; and the link flags that make the module use that shared runtime.
#   GCC:   -print-file-name=libasan.so (GCC links the shared runtime anyway)
#   Clang: -print-file-name=libclang_rt.asan-<arch>.so, linked with
#          -shared-libasan (Clang's default is the static runtime, which a
#          module loaded into an unsanitized interpreter cannot use)
function(crawlspan_sanitizer_runtime runtime_var link_flags_var)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(file_name "libasan.so")
    set(flags "")
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(arch "${CMAKE_SYSTEM_PROCESSOR}")
    if(arch STREQUAL "amd64")
      set(arch "x86_64")
    endif()
    set(file_name "libclang_rt.asan-${arch}.so")
    set(flags "-shared-libasan")
  else()
    message(FATAL_ERROR "CRAWLSPAN_SANITIZE supports GCC and Clang, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file_name}
                  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime}" OR NOT EXISTS "${runtime}")
    message(FATAL_ERROR "the sanitizer runtime ${file_name} of ${CMAKE_CXX_COMPILER} "
                        "was not found (the compiler answered \"${runtime}\")")
  endif()
  message(STATUS "Sanitizer runtime: ${runtime}")
  set(${runtime_var} "${runtime}" PARENT_SCOPE)
  set(${link_flags_var} "${flags}" PARENT_SCOPE)
endfunction()
