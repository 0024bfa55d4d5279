# cpp-httplib, the dashboard's server and the simulator's, as the target PkgConfig::HTTPLIB:
# compiled here from the source scripts/build-linux-deps split out of Debian's, with HTTPS over
# OpenSSL and no compression. Debian's shared library also compresses every text answer to a
# client that accepts it, with Brotli at its highest quality: a browser's view of the page then
# cost the node 13 times the processor time of a plain one. The page is small and served on the
# loopback: it goes uncompressed.
#
# It is compiled with the project's sanitizer and fuzzing flags, so that the sanitized builds
# see into it. Without that prefix (an empty QUARVIX_LINUX_PREFIX), Debian's shared library.
if(QUARVIX_LINUX_PREFIX AND EXISTS "${QUARVIX_LINUX_PREFIX}/httplib/httplib.cc")
    add_library(quarvix_httplib STATIC "${QUARVIX_LINUX_PREFIX}/httplib/httplib.cc")
    target_include_directories(quarvix_httplib SYSTEM PUBLIC "${QUARVIX_LINUX_PREFIX}/httplib/include")
    target_compile_definitions(quarvix_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(quarvix_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
    # Another project's code: its warnings are not ours to fix.
    target_link_libraries(quarvix_httplib PRIVATE quarvix_compile_options)
    target_compile_options(quarvix_httplib PRIVATE -w)
    add_library(PkgConfig::HTTPLIB ALIAS quarvix_httplib)
    message(STATUS "cpp-httplib: compiled from ${QUARVIX_LINUX_PREFIX}/httplib, without compression")
else()
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    message(STATUS "cpp-httplib: Debian's shared library")
endif()
