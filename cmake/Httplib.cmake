# cpp-httplib, the dashboard's server and the simulator's, as the target PkgConfig::HTTPLIB:
# compiled here from the source scripts/build-linux-deps split out of Debian's, with HTTPS over
# OpenSSL and no compression. Debian's shared library also compresses every text answer to a
# client that accepts it, with Brotli at its highest quality: a browser's view of the page then
# cost the node 13 times the processor time of a plain one. The page is small and served on the
# loopback: it goes uncompressed.
#
# Only Debian 13's security-fixed 0.18.7 with the project's patch bounds what a request may
# make the node read (scripts/httplib-source.sh; cmake/HttplibLimits.cmake), so no other
# cpp-httplib is taken: the listeners' defences need it.
#
# It is compiled with the project's sanitizer and fuzzing flags, so that the sanitized builds
# see into it. poll() instead of select(): a descriptor numbered beyond 1024 is served too.
#
# The folder comes from QUARVIX_HTTPLIB_PREFIX when a build names one (the macOS builds' prefix),
# else from QUARVIX_LINUX_PREFIX.
include(${CMAKE_CURRENT_LIST_DIR}/HttplibLimits.cmake)
if(NOT QUARVIX_HTTPLIB_PREFIX)
    set(QUARVIX_HTTPLIB_PREFIX ${QUARVIX_LINUX_PREFIX})
endif()
if(NOT QUARVIX_HTTPLIB_PREFIX OR NOT EXISTS "${QUARVIX_HTTPLIB_PREFIX}/httplib/httplib.cc")
    message(FATAL_ERROR "cpp-httplib: no ${QUARVIX_HTTPLIB_PREFIX}/httplib/httplib.cc; "
                        "run 'sudo scripts/install-deps' (scripts/build-linux-deps)")
endif()
file(READ "${QUARVIX_HTTPLIB_PREFIX}/.built-httplib" quarvix_httplib_source)
if(NOT quarvix_httplib_source MATCHES "0[.]18[.]7.*vet-connections")
    message(FATAL_ERROR "cpp-httplib: ${QUARVIX_HTTPLIB_PREFIX} holds another version; "
                        "run 'sudo scripts/install-deps' (scripts/build-linux-deps)")
endif()
add_library(quarvix_httplib STATIC "${QUARVIX_HTTPLIB_PREFIX}/httplib/httplib.cc")
target_include_directories(quarvix_httplib SYSTEM PUBLIC "${QUARVIX_HTTPLIB_PREFIX}/httplib/include")
target_compile_definitions(quarvix_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_USE_POLL
                           ${QUARVIX_HTTPLIB_LIMITS})
target_link_libraries(quarvix_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# Another project's code: its warnings are not ours to fix.
target_link_libraries(quarvix_httplib PRIVATE quarvix_compile_options)
target_compile_options(quarvix_httplib PRIVATE -w)
add_library(PkgConfig::HTTPLIB ALIAS quarvix_httplib)
message(STATUS "cpp-httplib: compiled from ${QUARVIX_HTTPLIB_PREFIX}/httplib, without compression")
