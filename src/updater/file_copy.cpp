#include "updater/file_copy.hpp"

#include <system_error>

namespace updater {

namespace fs = std::filesystem;

namespace {

// Removes a file or link standing at `target`; a folder there is left for the copy to fail on.
void remove_file_or_link(const fs::path& target) {
    const fs::file_status status = fs::symlink_status(target);
    if (fs::exists(status) && !fs::is_directory(status)) {
        fs::remove(target);
    }
}

}  // namespace

void copy_file_with_metadata(const fs::path& source, const fs::path& target) {
    remove_file_or_link(target);
    fs::copy_file(source, target, fs::copy_options::none);
    fs::permissions(target, fs::status(source).permissions() & fs::perms::mask,
                    fs::perm_options::replace);
    fs::last_write_time(target, fs::last_write_time(source));
}

void copy_tree_merging(const fs::path& source, const fs::path& target) {
    fs::create_directories(target);
    for (auto it = fs::recursive_directory_iterator(source);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(source);
        const fs::path destination = target / relative;
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            remove_file_or_link(destination);
            fs::copy_symlink(it->path(), destination);
        } else if (fs::is_directory(status)) {
            fs::create_directories(destination);
        } else if (fs::is_regular_file(status)) {
            copy_file_with_metadata(it->path(), destination);
        }
        // Other kinds (sockets, pipes, devices) are not software files: they are left out.
    }
}

}  // namespace updater
