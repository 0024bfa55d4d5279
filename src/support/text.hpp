// Small text helpers shared across the node. All functions are pure.
#pragma once

#include <string>
#include <string_view>

namespace support {

// True for the ASCII white-space characters: space, tab, line feed, vertical tab, form feed
// and carriage return.
bool is_blank_char(char c);

// `text` without its surrounding white space.
std::string trim(std::string_view text);

// `text` without every trailing occurrence of `c`.
std::string strip_trailing(std::string_view text, char c);

// ASCII upper-casing; other bytes (accented letters in UTF-8) are left unchanged.
std::string to_upper_ascii(std::string_view text);

// Equality whose duration does not depend on where the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace support
