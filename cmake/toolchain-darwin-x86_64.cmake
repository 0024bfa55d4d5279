# Cross-builds the darwin-x86_64 node (Intel Macs, macOS 11 or later) on Linux with Zig's clang;
# the libraries come from /opt/quarvix-darwin-x86_64 (scripts/build-darwin-deps --arch x86_64).
# cmake/DarwinToolchain.cmake tells the rest.
#
#   cmake -S . -B build-darwin-x86_64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-darwin-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
set(QUARVIX_DARWIN_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/DarwinToolchain.cmake)
