// The environment the browser opener gets, shared by every platform. See browser_launch.hpp.
#include "server_config_web/browser_launch.hpp"

namespace server_config_web {

namespace {

constexpr std::string_view kNodePrefix = "QUARVIX_";

char upper_ascii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool is_withheld_from_browser(std::string_view entry) {
    if (entry.size() < kNodePrefix.size()) {
        return false;
    }
    // Only the entry is folded to upper case, so kNodePrefix must stay in capitals. "quarvix_x=1"
    // is withheld, while "QUARVIX=1" is kept because its eighth character is "=" rather than "_".
    for (std::size_t i = 0; i < kNodePrefix.size(); ++i) {
        if (upper_ascii(entry[i]) != kNodePrefix[i]) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> browser_environment(const char* const* environment) {
    std::vector<std::string> kept;
    // A null array gives an empty list. Entries are copied, so the result does not depend on the
    // array afterwards.
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        if (!is_withheld_from_browser(*entry)) {
            kept.emplace_back(*entry);
        }
    }
    return kept;
}

}  // namespace server_config_web
