# Cross-builds the Windows x86-64 node on Linux with Debian's mingw-w64 compilers (the POSIX
# thread model, which std::thread needs). The libraries come from QUARVIX_WINDOWS_PREFIX, filled
# by scripts/build-windows-deps. Executables are linked statically, so the .exe files need no
# DLL beside them; tests run through Wine.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARVIX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARVIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARVIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARVIX_MINGW_TRIPLET}-windres)

set(QUARVIX_WINDOWS_PREFIX "/opt/quarvix-mingw64" CACHE PATH
    "Prefix of the cross-built Windows libraries (scripts/build-windows-deps)")

set(CMAKE_FIND_ROOT_PATH /usr/${QUARVIX_MINGW_TRIPLET} ${QUARVIX_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must look at the Windows libraries only, never at the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${QUARVIX_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# No DLLs to ship: the C and C++ runtimes and winpthread go into each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables (and gtest_discover_tests) run through Wine.
find_program(QUARVIX_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT QUARVIX_WINE)
    find_program(QUARVIX_WINE NAMES wine64 wine)
endif()
if(QUARVIX_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARVIX_WINE})
endif()
