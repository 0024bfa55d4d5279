// Version texts compared as lists of up to four numbers taken from their digit runs.
// Pure and thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace support {

// "2.0-rc3" -> {2, 0, 3}; empty text or no digits -> {0}. Only the first four runs count.
std::vector<unsigned long long> _to_version_tuple(std::string_view version);

// -1, 0 or 1, the shorter list padded with zeros.
int _compare_versions(std::string_view a, std::string_view b);

}  // namespace support
