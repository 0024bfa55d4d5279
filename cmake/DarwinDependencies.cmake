# Libraries of the cross-built macOS node, all static, from QUARVIX_DARWIN_PREFIX (filled by
# scripts/build-darwin-deps, see cmake/DarwinToolchain.cmake), under the target names the Linux
# build finds them by. None uses a framework: the executables name only libSystem.
if(NOT EXISTS "${QUARVIX_DARWIN_PREFIX}/.complete")
    message(FATAL_ERROR "No macOS libraries in ${QUARVIX_DARWIN_PREFIX}: "
                        "run 'sudo scripts/install-deps --darwin' (scripts/build-darwin-deps)")
endif()

set(OPENSSL_ROOT_DIR ${QUARVIX_DARWIN_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED CONFIG PATHS "${QUARVIX_DARWIN_PREFIX}" NO_DEFAULT_PATH)
find_package(mstch REQUIRED CONFIG PATHS "${QUARVIX_DARWIN_PREFIX}" NO_DEFAULT_PATH)
# mstch's Boost (1.74) still names std::unary_function, which the LLVM library keeps for C++20
# only on request.
set_property(TARGET mstch::mstch APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
             _LIBCPP_ENABLE_CXX17_REMOVED_UNARY_BINARY_FUNCTION)

find_library(QUARVIX_DARWIN_ZLIB NAMES libz.a REQUIRED)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QUARVIX_DARWIN_PREFIX}/include"
    INTERFACE_LINK_LIBRARIES "${QUARVIX_DARWIN_PREFIX}/lib/libzip.a;${QUARVIX_DARWIN_ZLIB}")

# SQLite, compiled from its amalgamation (thread-safe, no extension loading), under the name
# find_package(SQLite3) gives on Linux.
find_library(QUARVIX_DARWIN_SQLITE3 NAMES libsqlite3.a REQUIRED)
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION ${QUARVIX_DARWIN_SQLITE3}
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_DARWIN_PREFIX}/include)
set(SQLite3_FOUND TRUE)

# Header-only libraries, linked into the prefix from the build machine's own headers.
set(QUARVIX_DARWIN_INCLUDE ${QUARVIX_DARWIN_PREFIX}/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_DARWIN_INCLUDE})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_DARWIN_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUARVIX_DARWIN_INCLUDE})

# cpp-httplib, split and compiled as on Linux, from the prefix's httplib/ folder.
set(QUARVIX_HTTPLIB_PREFIX ${QUARVIX_DARWIN_PREFIX})
include(${CMAKE_CURRENT_LIST_DIR}/Httplib.cmake)

if(QUARVIX_BUILD_TESTS)
    find_package(GTest REQUIRED CONFIG PATHS "${QUARVIX_DARWIN_PREFIX}" NO_DEFAULT_PATH)
endif()
