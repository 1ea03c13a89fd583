# The system libraries of the content codings (src/wire/), as
# cmake/Sources.cmake names them: zlib, which every build needs, and
# libbrotlidec and libzstd, each used when it is found and its option
# (CRAWLSPAN_WITH_BROTLI, CRAWLSPAN_WITH_ZSTD) is on. Each is looked up
# through pkg-config, or else by its header and its library.
#
# Sets CRAWLSPAN_HAVE_BROTLI and CRAWLSPAN_HAVE_ZSTD (1 or 0),
# CRAWLSPAN_DECODERS (the codings decoded, as the module's DECODERS lists
# them, separated by blanks), and
# crawlspan_link_content_codings(TARGET) links a target with them and tells
# its code which it has (the defines that Sources.cmake names). The encoders
# that only the tests use, found the same way: CRAWLSPAN_BROTLIENC_FOUND with
# CRAWLSPAN_BROTLIENC_INCLUDE_DIRS and CRAWLSPAN_BROTLIENC_LIBRARIES.

find_package(PkgConfig QUIET)

# crawlspan_find_codec(NAME PKG HEADER LIBRARY [DEFINE]): CRAWLSPAN_<NAME>_FOUND,
# CRAWLSPAN_<NAME>_INCLUDE_DIRS, CRAWLSPAN_<NAME>_LIBRARIES and, from
# pkg-config, CRAWLSPAN_<NAME>_VERSION.
function(crawlspan_find_codec name pkg header library)
  set(found FALSE)
  set(version "")
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(_crawlspan_${name} QUIET ${pkg})
    if(_crawlspan_${name}_FOUND)
      set(found TRUE)
      set(includes "${_crawlspan_${name}_INCLUDE_DIRS}")
      set(libraries "${_crawlspan_${name}_LINK_LIBRARIES}")
      set(version "${_crawlspan_${name}_VERSION}")
    endif()
  endif()
  if(NOT found)
    find_path(CRAWLSPAN_${name}_HEADER_DIR ${header})
    find_library(CRAWLSPAN_${name}_LIBRARY ${library})
    if(CRAWLSPAN_${name}_HEADER_DIR AND CRAWLSPAN_${name}_LIBRARY)
      set(found TRUE)
      set(includes "${CRAWLSPAN_${name}_HEADER_DIR}")
      set(libraries "${CRAWLSPAN_${name}_LIBRARY}")
    endif()
  endif()
  set(CRAWLSPAN_${name}_FOUND ${found} PARENT_SCOPE)
  set(CRAWLSPAN_${name}_INCLUDE_DIRS "${includes}" PARENT_SCOPE)
  set(CRAWLSPAN_${name}_LIBRARIES "${libraries}" PARENT_SCOPE)
  set(CRAWLSPAN_${name}_VERSION "${version}" PARENT_SCOPE)
endfunction()

crawlspan_find_codec(ZLIB ${CRAWLSPAN_CODEC_ZLIB})
if(NOT CRAWLSPAN_ZLIB_FOUND)
  message(FATAL_ERROR "zlib is missing (on Debian: apt-get install zlib1g-dev)")
endif()
set(CRAWLSPAN_HAVE_BROTLI 0)
if(CRAWLSPAN_WITH_BROTLI)
  crawlspan_find_codec(BROTLIDEC ${CRAWLSPAN_CODEC_BROTLI})
  if(CRAWLSPAN_BROTLIDEC_FOUND)
    set(CRAWLSPAN_HAVE_BROTLI 1)
    crawlspan_find_codec(BROTLIENC libbrotlienc brotli/encode.h brotlienc)
  endif()
endif()
set(CRAWLSPAN_HAVE_ZSTD 0)
if(CRAWLSPAN_WITH_ZSTD)
  crawlspan_find_codec(ZSTD ${CRAWLSPAN_CODEC_ZSTD})
  if(CRAWLSPAN_ZSTD_FOUND)
    set(CRAWLSPAN_HAVE_ZSTD 1)
  endif()
endif()
# The codings the build decodes, as the module's DECODERS names them.
set(CRAWLSPAN_DECODERS "gzip deflate")
if(CRAWLSPAN_HAVE_BROTLI)
  string(APPEND CRAWLSPAN_DECODERS " br")
endif()
if(CRAWLSPAN_HAVE_ZSTD)
  string(APPEND CRAWLSPAN_DECODERS " zstd")
endif()
message(STATUS "Content codings: ${CRAWLSPAN_DECODERS} (zlib ${CRAWLSPAN_ZLIB_VERSION})")

function(crawlspan_link_content_codings target)
  list(GET CRAWLSPAN_CODEC_BROTLI 3 brotli_define)
  list(GET CRAWLSPAN_CODEC_ZSTD 3 zstd_define)
  target_compile_definitions(${target} PRIVATE ${brotli_define}=${CRAWLSPAN_HAVE_BROTLI}
                                               ${zstd_define}=${CRAWLSPAN_HAVE_ZSTD})
  foreach(name ZLIB BROTLIDEC ZSTD)
    if(CRAWLSPAN_${name}_FOUND)
      target_include_directories(${target} PRIVATE ${CRAWLSPAN_${name}_INCLUDE_DIRS})
      target_link_libraries(${target} PRIVATE ${CRAWLSPAN_${name}_LIBRARIES})
    endif()
  endforeach()
endfunction()
