/*
 * Clears known leftovers out of the config folder under the base directory: first a fixed list of
 * files, then the updates tree, then the folder itself if nothing remains. Folders are removed
 * only when empty, so an entry that is not matched keeps its parents in place. File-system
 * failures land in an error_code and are passed over, so a later call can take up what this one
 * left.
 */
#include "node_state/legacy_config.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "node_state/settings.hpp"

namespace tunnel_client {

namespace fs = std::filesystem;

namespace {

constexpr const char* LEGACY_FILES[] = {
    "resources.json",     "role_config.json",        "user_config.json",
    "runtime_state.json", "server_credentials.json", "server.log",
};

// Every entry below `root`, deepest first: reverse order of path names puts each entry after
// the entries below it.
std::vector<fs::path> entries_deepest_first(const fs::path& root) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    // The tree is listed in full before the caller deletes from it, so removals cannot disturb the
    // walk. An error ends the walk and keeps the entries found so far.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.native() > b.native();
    });
    return entries;
}

// False for a missing path, and for a link to a folder, because the link is not followed.
bool is_empty_directory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error)) && fs::is_empty(path, error) && !error;
}

}  // namespace

void purge_legacy_local_config_dir(const fs::path& base_dir) {
    const fs::path legacy = base_dir / "config";
    std::error_code error;

    for (const char* name : LEGACY_FILES) {
        fs::remove(legacy / name, error);
    }

    const fs::path updates = legacy / "updates";
    if (fs::is_directory(fs::symlink_status(updates, error))) {
        for (const fs::path& entry : entries_deepest_first(updates)) {
            auto status = fs::symlink_status(entry, error);
            if (error) {
                continue;
            }
            // A folder that held only files is empty by its turn, since they came first. A link to
            // a folder, or one whose target is gone, matches neither branch and stays.
            if (fs::is_directory(status)) {
                if (is_empty_directory(entry)) {
                    fs::remove(entry, error);
                }
            } else if (fs::is_regular_file(fs::status(entry, error))) {
                // A file, or a link to one: the link itself goes, never its target.
                fs::remove(entry, error);
            }
        }
        fs::remove(updates, error);  // succeeds only when empty
    }

    if (is_empty_directory(legacy)) {
        fs::remove(legacy, error);
    }
}

void purge_legacy_local_config_dir() { purge_legacy_local_config_dir(BASE_DIR()); }

}  // namespace tunnel_client
