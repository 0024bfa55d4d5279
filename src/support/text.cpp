/*
 * String helpers that work byte by byte, without consulting the locale, and return new strings
 * rather than views of their input.
 */
#include "support/text.hpp"

namespace support {

bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// For "  a b " begin stops at 2 and end at 5, giving "a b". When all is blank, begin reaches end
// and the result is empty.
std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank_char(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank_char(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string strip_trailing(std::string_view text, char c) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == c) {
        --end;
    }
    return std::string(text.substr(0, end));
}

std::string to_upper_ascii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Compare over the longer length so that neither the content nor the position of the first
    // difference shows in the timing; only the lengths do.
    size_t length = a.size() > b.size() ? a.size() : b.size();
    // Starting at 1 for unequal lengths matters because the shorter text is padded with zeros: "a"
    // and "a" followed by a NUL would otherwise compare equal.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

}  // namespace support
