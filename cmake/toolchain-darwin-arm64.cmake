# Cross-builds the darwin-arm64 node (Apple silicon, macOS 11 or later) on Linux with Zig's clang;
# the libraries come from /opt/quarvix-darwin-arm64 (scripts/build-darwin-deps --arch arm64).
# cmake/DarwinToolchain.cmake tells the rest.
#
#   cmake -S . -B build-darwin-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-darwin-arm64.cmake \
#         -DCMAKE_BUILD_TYPE=Release
set(QUARVIX_DARWIN_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DarwinToolchain.cmake)
