# What the module, the unit tests and the fuzz target share: httpd's flags
# (through apxs), APR and libxml2, and the module's sources. Included by the
# top-level CMakeLists.txt and by fuzz/CMakeLists.txt.
set(QUENDRA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

find_program(APXS NAMES apxs apxs2 REQUIRED)
execute_process(COMMAND ${APXS} -q INCLUDEDIR OUTPUT_VARIABLE HTTPD_INCLUDEDIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${APXS} -q EXTRA_CPPFLAGS OUTPUT_VARIABLE HTTPD_CPPFLAGS
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${APXS} -q LIBEXECDIR OUTPUT_VARIABLE HTTPD_MODULEDIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(HTTPD_CPPFLAGS UNIX_COMMAND "${HTTPD_CPPFLAGS}")

find_package(PkgConfig REQUIRED)
pkg_check_modules(APR REQUIRED IMPORTED_TARGET apr-1 apr-util-1)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# The engine: APR, APR-util, libxml2 and libcurl only. It is compiled
# without httpd's include directories, so an engine file that includes an
# httpd header or names one of httpd's records does not compile.
set(QUENDRA_ENGINE_SOURCES
  ${QUENDRA_ROOT}/mod_quendra/engine.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_dispatch.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_input.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_input_routes.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_output.cpp
  ${QUENDRA_ROOT}/mod_quendra/markup_scan.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_html5.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_modern.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_attrs.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter_math.cpp
  ${QUENDRA_ROOT}/mod_quendra/handlers.cpp
  ${QUENDRA_ROOT}/mod_quendra/handlers_blocks.cpp
  ${QUENDRA_ROOT}/mod_quendra/handlers_table.cpp
  ${QUENDRA_ROOT}/mod_quendra/handlers_title.cpp
  ${QUENDRA_ROOT}/mod_quendra/handlers_viewport.cpp
  ${QUENDRA_ROOT}/mod_quendra/handlers_betsie.cpp
  ${QUENDRA_ROOT}/mod_quendra/navigation.cpp
  ${QUENDRA_ROOT}/mod_quendra/article.cpp
  ${QUENDRA_ROOT}/mod_quendra/article_score.cpp
  ${QUENDRA_ROOT}/mod_quendra/article_tree.cpp
  ${QUENDRA_ROOT}/mod_quendra/reader_aids.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_titles.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_prefetch.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_frames.cpp
  ${QUENDRA_ROOT}/mod_quendra/strings.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_cache.cpp)
# The network clients behind the fetch seam: no httpd headers either.
set(QUENDRA_NET_SOURCES
  ${QUENDRA_ROOT}/mod_quendra/remote_client.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_policy.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_curl.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_curl_urls.cpp)
# The httpd side: module frame, the filter driver, subrequests, socache.
set(QUENDRA_GLUE_SOURCES
  ${QUENDRA_ROOT}/mod_quendra/mod_quendra.cpp
  ${QUENDRA_ROOT}/mod_quendra/filter.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_server.cpp
  ${QUENDRA_ROOT}/mod_quendra/remote_socache.cpp
  ${QUENDRA_ROOT}/mod_quendra/gateway.cpp)

# Test support: the engine's fixtures (engine records only), and the
# stand-in for the httpd functions the glue calls with the fixture that runs
# the httpd filter in-process.
set(QUENDRA_TEST_SUPPORT_DIR ${QUENDRA_ROOT}/tests/support)
set(QUENDRA_ENGINE_TEST_SUPPORT_SOURCES
  ${QUENDRA_TEST_SUPPORT_DIR}/engine_fixture.cpp)
set(QUENDRA_GLUE_TEST_SUPPORT_SOURCES
  ${QUENDRA_TEST_SUPPORT_DIR}/httpd_shim.cpp
  ${QUENDRA_TEST_SUPPORT_DIR}/filter_fixture.cpp)

set(QUENDRA_ENGINE_INCLUDE_DIRS ${QUENDRA_ROOT}/mod_quendra)
set(QUENDRA_INCLUDE_DIRS ${HTTPD_INCLUDEDIR} ${QUENDRA_ROOT}/mod_quendra)
set(QUENDRA_ENGINE_COMPILE_OPTIONS -fno-exceptions -fno-rtti -Wall -Wextra)
set(QUENDRA_COMPILE_OPTIONS ${HTTPD_CPPFLAGS} ${QUENDRA_ENGINE_COMPILE_OPTIONS})
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
