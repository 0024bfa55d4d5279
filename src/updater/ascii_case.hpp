// ASCII lower-casing for the wire values the update units compare (system names, machine
// types, formats, content types); other bytes are left unchanged. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace updater {

inline std::string to_lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

}  // namespace updater
