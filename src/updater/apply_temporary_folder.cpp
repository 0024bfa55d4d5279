// The apply's temporary folder: its name, and the sweep of those killed helpers left. See
// apply_temporary_folder.hpp.
#include "updater/apply_temporary_folder.hpp"

#include <charconv>
#include <system_error>

#include "support/crypto.hpp"
#include "support/leftover_sweep.hpp"
#include "updater/process.hpp"

namespace updater {

namespace fs = std::filesystem;

std::string new_apply_temporary_folder_name() {
    return std::string(APPLY_TEMPORARY_FOLDER_PREFIX) + std::to_string(current_process_id()) + "-" +
           support::crypto::random_hex(8);
}

// The digits after the prefix are read up to the first character that is not one, and that must be
// a dash with something before it. "stockage-update-4312-9fc0" gives 4312. "stockage-update-12ab"
// stops at "a" and gives nullopt, as does a name that ends with its digits.
std::optional<long long> apply_temporary_folder_owner(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (!name.starts_with(APPLY_TEMPORARY_FOLDER_PREFIX)) {
        return std::nullopt;
    }
    const std::string_view rest =
        std::string_view(name).substr(APPLY_TEMPORARY_FOLDER_PREFIX.size());
    long long pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The test for the end of the text comes before `*end`, so no character past the name is read;
    // `pid <= 0` refuses "-5-", which from_chars accepts as a number.
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != '-' || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

std::size_t sweep_apply_temporary_folders() noexcept {
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error) {
        return 0;
    }
    return support::files::sweep_leftover_folders(
        temp, APPLY_TEMPORARY_FOLDER_PREFIX, support::files::leftover_cutoff(),
        [](const fs::path& folder) {
            // True marks a folder still in use. A name without an owner gives false, so it gets no
            // protection from this test.
            const std::optional<long long> owner = apply_temporary_folder_owner(folder);
            return owner && process_exists(*owner);
        });
}

}  // namespace updater
