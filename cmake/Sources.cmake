# What the module is built from, in one place: its sources, the flags they
# are compiled with, the Session layer it embeds and the libraries of its
# content codings. CMakeLists.txt includes this file and setup.py reads it:
# each set(NAME ...) below is a list of words, ${NAME} standing for a list
# set before it. Keep to that form.

# The decoders of src/wire/, also built into their C++ test.
set(CRAWLSPAN_WIRE_SOURCES
  src/wire/sink.cpp
  src/wire/decoder.cpp
  src/wire/zlib_decoder.cpp
  src/wire/brotli_decoder.cpp
  src/wire/zstd_decoder.cpp
  src/wire/content_decoder.cpp
)

# Every translation unit of the module, floor by floor.
set(CRAWLSPAN_SOURCES
  src/host/names.cpp
  src/host/errors.cpp
  src/host/compare.cpp
  src/host/text.cpp
  src/host/console.cpp
  src/host/traceback.cpp
  src/host/binding.cpp
  src/host/stdlib.cpp
  src/host/types.cpp
  src/host/subclass.cpp
  src/core/client_attributes.cpp
  src/core/trace.cpp
  src/core/log.cpp
  src/core/url.cpp
  src/core/hosts.cpp
  src/core/site.cpp
  src/core/request_context.cpp
  src/core/client_state.cpp
  src/core/limits.cpp
  ${CRAWLSPAN_WIRE_SOURCES}
  src/wire/bytes_sink.cpp
  src/client/construct.cpp
  src/client/chain.cpp
  src/client/redirect.cpp
  src/client/http_handler.cpp
  src/client/https_handler.cpp
  src/client/kept_connection.cpp
  src/client/transport.cpp
  src/client/tls_context.cpp
  src/client/headers.cpp
  src/client/profiles.cpp
  src/client/browser_request.cpp
  src/client/proxy.cpp
  src/client/lifecycle.cpp
  src/client/describe.cpp
  src/client/limits.cpp
  src/client/reader.cpp
  src/requests/cycle.cpp
  src/requests/referer.cpp
  src/requests/after.cpp
  src/requests/decode.cpp
  src/requests/pagelog.cpp
  src/requests/record.cpp
  src/requests/body_stream.cpp
  src/requests/policy.cpp
  src/module/session_layer.cpp
  src/module/init.cpp
)

# The Session layer, Python that the module embeds, and the script that
# writes its text and code into a header (session_code.hpp), run by the
# interpreter the module is built for.
set(CRAWLSPAN_SESSION_PY src/module/session.py)
set(CRAWLSPAN_SESSION_EMBEDDER src/module/embed_session.py)

# The compile flags of the module and of the decoders' C++ test: the
# language, no symbol exported but the entry point, the warnings, and the
# arithmetic and aliasing rules the interpreter's own headers assume.
set(CRAWLSPAN_CXX_FLAGS
  -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden
  -Wall -Wextra -Wshadow
  -fno-strict-aliasing -fwrapv
)
# 2.7's headers declare locals `register`, which C++17 no longer has.
set(CRAWLSPAN_PYTHON2_CXX_FLAGS -Wno-register)

# The libraries of the content codings (apt: zlib1g-dev, libbrotli-dev,
# libzstd-dev), each as its pkg-config name, its header, its library, and
# the define that tells the module it has it: zlib, which every build
# needs, has none; the others are used where they are found.
set(CRAWLSPAN_CODEC_ZLIB zlib zlib.h z)
set(CRAWLSPAN_CODEC_BROTLI libbrotlidec brotli/decode.h brotlidec CRAWLSPAN_HAVE_BROTLI)
set(CRAWLSPAN_CODEC_ZSTD libzstd zstd.h zstd CRAWLSPAN_HAVE_ZSTD)
