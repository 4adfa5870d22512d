# System libraries (Debian packages installed by scripts/setup), as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# The HTTP/1.1 request parser of the utility's local API (no pkg-config file).
find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(bm_http_parser INTERFACE)
target_include_directories(bm_http_parser INTERFACE ${HTTP_PARSER_INCLUDE_DIR})
target_link_libraries(bm_http_parser INTERFACE ${HTTP_PARSER_LIBRARY})

# Standalone Asio is header-only; it must not look for Boost. Each thread keeps up to 16
# freed blocks of each kind (coroutine frames, handlers) for reuse instead of Asio's 2:
# with 2, a new channel's tasks took some 500 blocks from malloc, with 16 some 200. Every
# file that includes Asio must see the same value (it changes a shared structure).
add_library(bm_asio INTERFACE)
target_compile_definitions(bm_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(bm_asio INTERFACE Threads::Threads)

# The window on Linux; the macOS window needs the macOS SDK instead.
if(NOT APPLE)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
endif()
