# Every dependency comes from Debian: packages installed by scripts/install-deps, and libcurl
# built by scripts/build-curl from Debian's sources.
find_package(Threads REQUIRED)
if(WIN32 AND CMAKE_CROSSCOMPILING)
    # The Windows node, cross-built: every library from the prefix of scripts/build-windows-deps.
    include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
    return()
endif()
if(APPLE AND CMAKE_CROSSCOMPILING)
    # The macOS node, cross-built: every library from the prefix of scripts/build-darwin-deps.
    include(${CMAKE_CURRENT_LIST_DIR}/DarwinDependencies.cmake)
    return()
endif()
# The portable release (a Release build on Linux): every library but the C library linked in,
# so the executables run on any Linux with glibc 2.34 or later (cmake/PortableDependencies.cmake).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_BUILD_TYPE STREQUAL "Release")
    set(QUARVIX_PORTABLE_DEFAULT ON)
else()
    set(QUARVIX_PORTABLE_DEFAULT OFF)
endif()
option(QUARVIX_PORTABLE "Link every library but the C library statically (Linux)"
       ${QUARVIX_PORTABLE_DEFAULT})
# What Debian ships in no static form (libzip) and cpp-httplib's source, split out of Debian's
# by scripts/build-linux-deps.
set(QUARVIX_LINUX_PREFIX "/opt/quarvix-linux-x86_64" CACHE PATH
    "Prefix of scripts/build-linux-deps (libzip, and the cpp-httplib every Linux build compiles)")
set(QUARVIX_CURL_PREFIX "/opt/quarvix-curl" CACHE PATH
    "Prefix of the HTTP(S)-only libcurl build; empty for the system libcurl")
if(QUARVIX_PORTABLE)
    include(${CMAKE_CURRENT_LIST_DIR}/PortableDependencies.cmake)
    return()
endif()
find_package(OpenSSL REQUIRED)
# libcurl: the node's own static build (HTTP and HTTPS over OpenSSL only, made by
# scripts/build-curl from Debian's curl sources) when it is there, else the system's shared
# library, which works the same but also loads GnuTLS, Kerberos, LDAP, SSH and RTMP libraries
# (about 4 MiB more resident memory). An empty QUARVIX_CURL_PREFIX asks for the system's.
if(QUARVIX_CURL_PREFIX AND EXISTS "${QUARVIX_CURL_PREFIX}/lib/cmake/CURL/CURLConfig.cmake")
    find_package(CURL REQUIRED CONFIG PATHS "${QUARVIX_CURL_PREFIX}" NO_DEFAULT_PATH)
    message(STATUS "libcurl: static HTTP(S)-only build in ${QUARVIX_CURL_PREFIX}")
else()
    find_package(CURL REQUIRED)
    message(STATUS "libcurl: the system's shared library")
endif()
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/Httplib.cmake)
find_package(mstch REQUIRED)
# libzip through pkg-config: its CMake package names tools (zipcmp...) that Debian ships apart.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(CLI11 REQUIRED)
# The vault's sealed index database (Debian's libsqlite3-dev).
find_package(SQLite3 REQUIRED)
if(QUARVIX_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
