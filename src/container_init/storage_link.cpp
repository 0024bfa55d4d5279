/*
 * Creates the "stockage" link to the data directory, unless that name is already taken.
 */
#include "container_init/storage_link.hpp"

#include <system_error>

namespace container_init {

namespace fs = std::filesystem;

std::optional<std::string> link_storage_to_data_volume(const fs::path& install_dir,
                                                       const fs::path& data_dir) {
    const fs::path storage = install_dir / "stockage";
    std::error_code error;
    // symlink_status looks at the name itself without following it, so a link whose target is
    // missing still counts as present and is kept.
    const fs::file_status status = fs::symlink_status(storage, error);
    // An absent name is the expected case, not a failure.
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot examine the storage folder", storage, error);
    }
    if (fs::exists(status)) {
        return std::nullopt;
    }
    fs::create_directory_symlink(data_dir, storage);
    return "quarvix-server : le dossier de stockage " + storage.string() + " mène au volume " +
           data_dir.string() + ".";
}

}  // namespace container_init
