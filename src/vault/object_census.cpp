// Counts the vault's object files that nothing names. See object_census.hpp.
#include "vault/object_census.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace vault {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view OBJECT_SUFFIX = ".bin";
constexpr std::size_t NAME_HEX = 32;

// Upper-case digits are refused, so a path spelled with them is kept as text and never equals its
// lower-case twin.
std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return std::nullopt;
}

// The 16 bytes of a path of the vault's own form "AB/CD/NAME.bin" (AB and CD the first four
// characters of NAME), or nullopt for any other path.
using ObjectName = std::array<unsigned char, 16>;

// The length test, 6 + 32 + 4 = 42 characters, runs first, so the fixed positions read after it
// exist.
std::optional<ObjectName> object_name(std::string_view path) {
    // "AB/CD/" + NAME + ".bin"
    if (path.size() != 6 + NAME_HEX + OBJECT_SUFFIX.size() || path[2] != '/' || path[5] != '/' ||
        !path.ends_with(OBJECT_SUFFIX))
        return std::nullopt;
    const std::string_view hex = path.substr(6, NAME_HEX);
    // The folders must repeat the name's start, as in "ab/cd/abcd...", so the 16 bytes alone give
    // back the whole path and two different paths never share them.
    if (path.substr(0, 2) != hex.substr(0, 2) || path.substr(3, 2) != hex.substr(2, 2))
        return std::nullopt;
    ObjectName name{};
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::optional<int> high = hex_digit(hex[2 * i]);
        const std::optional<int> low = hex_digit(hex[2 * i + 1]);
        if (!high || !low)
            return std::nullopt;
        // Two digits make one byte: "7f" gives 7 * 16 + 15 = 127.
        name[i] = static_cast<unsigned char>(*high * 16 + *low);
    }
    return name;
}

}  // namespace

void NamedObjects::add(std::string_view relative_to_objects) {
    if (const std::optional<ObjectName> name = object_name(relative_to_objects))
        names_.push_back(*name);
    else
        others_.emplace_back(relative_to_objects);
}

void NamedObjects::seal() {
    std::sort(names_.begin(), names_.end());
    std::sort(others_.begin(), others_.end());
}

// Sorts a path into names or text by the same test as add(), so one list is enough to search. Both
// searches need the order seal() leaves; before it, a named path can be missed.
bool NamedObjects::contains(std::string_view relative_to_objects) const {
    if (const std::optional<ObjectName> name = object_name(relative_to_objects))
        return std::binary_search(names_.begin(), names_.end(), *name);
    return std::binary_search(others_.begin(), others_.end(), relative_to_objects);
}

OrphanObjects count_unnamed_objects(const fs::path& objects_dir, const NamedObjects& named) {
    OrphanObjects orphans;
    std::error_code error;
    // A missing folder, or a link in its place, gives zero counts.
    if (fs::symlink_status(objects_dir, error).type() != fs::file_type::directory)
        return orphans;
    fs::recursive_directory_iterator walk(objects_dir,
                                          fs::directory_options::skip_permission_denied, error);
    // An error of the walk itself ends it, and the counts reached so far are returned.
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        // Kept apart from the walk's error, so that one failing entry is skipped without ending
        // the loop.
        std::error_code entry_error;
        if (walk->symlink_status(entry_error).type() != fs::file_type::regular || entry_error)
            continue;
        const std::string relative = walk->path().lexically_relative(objects_dir).generic_string();
        if (named.contains(relative))
            continue;
        // Read before either count moves: a file whose size cannot be had adds to neither.
        const std::uintmax_t size = walk->file_size(entry_error);
        if (entry_error)
            continue;
        ++orphans.objects;
        orphans.bytes += size;
    }
    return orphans;
}

}  // namespace vault
