#include "support/version.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace support {

namespace {

// Only the first four numbers of a version text take part in a comparison.
constexpr std::size_t kVersionParts = 4;

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads one run of digits; a run too large for 64 bits stays at the largest value rather than
// wrapping, so that "99999999999999999999" still ranks above any ordinary number.
unsigned long long read_run(std::string_view digits) {
    constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
    unsigned long long value = 0;
    for (char c : digits) {
        const auto digit = static_cast<unsigned long long>(c - '0');
        if (value > (kMax - digit) / 10) {
            return kMax;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::vector<unsigned long long> _to_version_tuple(std::string_view version) {
    std::vector<unsigned long long> parts;
    std::size_t position = 0;
    while (position < version.size() && parts.size() < kVersionParts) {
        if (!is_ascii_digit(version[position])) {
            ++position;
            continue;
        }
        std::size_t end = position;
        while (end < version.size() && is_ascii_digit(version[end])) {
            ++end;
        }
        parts.push_back(read_run(version.substr(position, end - position)));
        position = end;
    }
    if (parts.empty()) {
        parts.push_back(0);
    }
    return parts;
}

int _compare_versions(std::string_view a, std::string_view b) {
    std::vector<unsigned long long> left = _to_version_tuple(a);
    std::vector<unsigned long long> right = _to_version_tuple(b);
    const std::size_t length = std::max(left.size(), right.size());
    left.resize(length, 0);
    right.resize(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
        if (left[i] != right[i]) {
            return left[i] < right[i] ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace support
