// Blob bytes for tests: different from blob to blob (by seed) and from byte to byte, and made
// again from (size, seed) whenever a test needs to compare, so no copy has to be kept.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace test_support {

inline std::string blob_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

}  // namespace test_support
