# Libraries of the cross-built Windows node, all from QUARVIX_WINDOWS_PREFIX (filled by
# scripts/build-windows-deps, see cmake/toolchain-mingw64.cmake). They are static, so the
# Windows system libraries they call are named here.
if(NOT EXISTS "${QUARVIX_WINDOWS_PREFIX}/.complete")
    message(FATAL_ERROR "No Windows libraries in ${QUARVIX_WINDOWS_PREFIX}: "
                        "run scripts/build-windows-deps first")
endif()

set(OPENSSL_ROOT_DIR ${QUARVIX_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)

find_package(CURL REQUIRED CONFIG PATHS "${QUARVIX_WINDOWS_PREFIX}" NO_DEFAULT_PATH)
find_package(mstch REQUIRED CONFIG PATHS "${QUARVIX_WINDOWS_PREFIX}" NO_DEFAULT_PATH)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_library(QUARVIX_MINGW_ZLIB NAMES libz.a z REQUIRED)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ${QUARVIX_MINGW_ZLIB} bcrypt advapi32)

# SQLite, compiled from its amalgamation (thread-safe, no extension loading), under the name
# find_package(SQLite3) gives on Linux.
find_library(QUARVIX_MINGW_SQLITE3 NAMES libsqlite3.a REQUIRED)
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION ${QUARVIX_MINGW_SQLITE3}
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_WINDOWS_PREFIX}/include)
set(SQLite3_FOUND TRUE)

# Header-only libraries, under the names the Linux build finds them by.
set(QUARVIX_WINDOWS_INCLUDE ${QUARVIX_WINDOWS_PREFIX}/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_WINDOWS_INCLUDE})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_WINDOWS_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_WINDOWS_INCLUDE})
# Debian 13's security-fixed cpp-httplib with the project's patch (scripts/httplib-source.sh),
# under the same request limits as the Linux builds.
include(${CMAKE_CURRENT_LIST_DIR}/HttplibLimits.cmake)
file(READ "${QUARVIX_WINDOWS_PREFIX}/.built-httplib" quarvix_httplib_source)
if(NOT quarvix_httplib_source MATCHES "0[.]18[.]7.*vet-connections")
    message(FATAL_ERROR "cpp-httplib: ${QUARVIX_WINDOWS_PREFIX} holds another version; "
                        "run 'sudo scripts/install-deps --windows' (scripts/build-windows-deps)")
endif()
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_WINDOWS_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT;${QUARVIX_HTTPLIB_LIMITS}"
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32")

if(QUARVIX_BUILD_TESTS)
    find_package(GTest REQUIRED CONFIG PATHS "${QUARVIX_WINDOWS_PREFIX}" NO_DEFAULT_PATH)
endif()
