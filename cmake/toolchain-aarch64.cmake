# Cross-builds the linux-arm64 node on an x86-64 Debian with Debian's cross compilers
# (crossbuild-essential-arm64) and Debian's arm64 libraries installed through multiarch
# (/usr/lib/aarch64-linux-gnu); what Debian ships in no static form comes from
# QUARVIX_LINUX_PREFIX, filled by `scripts/build-linux-deps --arm64`. scripts/install-deps
# --arm64 installs all of it. Test executables run under qemu-user.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
#         -DCMAKE_BUILD_TYPE=Release
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUARVIX_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QUARVIX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUARVIX_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUARVIX_CROSS_TRIPLET})

# The arm64 libraries of this machine and the prefixes the scripts fill; never an x86-64 one.
set(QUARVIX_LINUX_PREFIX "/opt/quarvix-linux-arm64" CACHE PATH
    "Prefix of scripts/build-linux-deps --arm64")
set(QUARVIX_CURL_PREFIX "/opt/quarvix-linux-arm64/curl" CACHE PATH
    "Prefix of the arm64 HTTP(S)-only libcurl (scripts/build-curl --arm64)")
set(CMAKE_FIND_ROOT_PATH / ${QUARVIX_LINUX_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must look at the arm64 libraries only, never at the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUARVIX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test executables (and gtest_discover_tests) run under qemu-user; the arm64 loader and C
# library come from Debian's libc6:arm64, where qemu finds them by their usual paths.
find_program(QUARVIX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QUARVIX_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARVIX_QEMU_AARCH64})
endif()
