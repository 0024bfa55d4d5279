# The portable Linux release: quarvix-server and quarvix-updater link every library but the C
# library statically, so that they start on any Linux with glibc 2.34 or later (Debian 12,
# Ubuntu 22.04, RHEL 9, Raspberry Pi OS 12...), whatever versions of OpenSSL, SQLite, fmt or
# cpp-httplib it has, or none. Their dynamic section names only libc.so.6, libm.so.6 and the
# loader (tests/release checks it).
#
# The libraries, under the target names the development build uses:
#   OpenSSL, SQLite, zlib, mstch: Debian's own static archives;
#   libcurl: the static HTTP(S)-only build of scripts/build-curl;
#   libzip (deflate only) and cpp-httplib (no compression): scripts/build-linux-deps;
#   fmt: header-only; nlohmann-json and CLI11 are header-only anyway;
#   libstdc++ and libgcc: linked in (-static-libstdc++ -static-libgcc).
if(NOT QUARVIX_LINUX_PREFIX OR NOT EXISTS "${QUARVIX_LINUX_PREFIX}/.complete")
    message(FATAL_ERROR "The portable build needs the libraries of scripts/build-linux-deps in "
                        "QUARVIX_LINUX_PREFIX (${QUARVIX_LINUX_PREFIX}): run "
                        "'sudo scripts/install-deps', or configure with -DQUARVIX_PORTABLE=OFF")
endif()
if(NOT QUARVIX_CURL_PREFIX OR NOT EXISTS "${QUARVIX_CURL_PREFIX}/lib/cmake/CURL/CURLConfig.cmake")
    message(FATAL_ERROR "The portable build needs the static libcurl of scripts/build-curl in "
                        "QUARVIX_CURL_PREFIX (${QUARVIX_CURL_PREFIX})")
endif()

# Only static archives are looked for from here on, and nothing of the C++ runtime is shared.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
add_link_options(-static-libstdc++ -static-libgcc LINKER:--as-needed)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED CONFIG PATHS "${QUARVIX_CURL_PREFIX}" NO_DEFAULT_PATH)
message(STATUS "portable build: static OpenSSL ${OPENSSL_VERSION}, libcurl of ${QUARVIX_CURL_PREFIX}")
find_package(nlohmann_json 3.10 REQUIRED)
# fmt compiled into each user (the system's headers), under the name the other builds use.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
find_package(mstch REQUIRED)
find_package(CLI11 REQUIRED)
find_package(SQLite3 REQUIRED)
# Debian's static SQLite may load extensions (dlopen, in the C library since glibc 2.34) and
# uses the maths library.
set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} m)
find_package(ZLIB REQUIRED)

add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QUARVIX_LINUX_PREFIX}/include"
    INTERFACE_LINK_LIBRARIES "${QUARVIX_LINUX_PREFIX}/lib/libzip.a;ZLIB::ZLIB")

find_package(PkgConfig REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/Httplib.cmake)
if(QUARVIX_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
