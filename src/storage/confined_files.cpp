// Cutting a platform location into the components below the storage root; see
// confined_files.hpp. The opening itself is per OS.
#include "storage/confined_files.hpp"

#include <algorithm>
#include <stdexcept>

#include "vault/local_vault.hpp"

namespace tunnel_client::confined {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse() {
    throw std::runtime_error(std::string(OUTSIDE_STORAGE_ROOT_MESSAGE));
}

bool same_ignoring_ascii_case(const std::string& a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::vector<std::string> components_below(const fs::path& root, const fs::path& location) {
    if (location.native().find(fs::path::value_type('\0')) != fs::path::string_type::npos) {
        refuse();
    }
    const fs::path base = root.lexically_normal();
    // An absolute location replaces the root in the join and must then lie below it.
    const fs::path relative = (base / location).lexically_normal().lexically_relative(base);
    std::vector<std::string> components;
    for (const fs::path& part : relative) {
        const std::u8string text = part.u8string();
        if (text.empty() || text == u8".") {
            continue;  // a trailing separator
        }
        if (text == u8"..") {
            refuse();
        }
        components.emplace_back(text.begin(), text.end());
    }
    if (components.empty() || same_ignoring_ascii_case(components.front(), vault::VAULT_DIRNAME)) {
        refuse();
    }
    return components;
}

fs::path joined(const fs::path& root, const std::vector<std::string>& components) {
    fs::path path = root;
    for (const std::string& component : components) {
        path /= fs::path(std::u8string(component.begin(), component.end()));
    }
    return path;
}

}  // namespace tunnel_client::confined
