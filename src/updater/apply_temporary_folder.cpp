// Sweeping the apply folders killed helpers left. See apply_temporary_folder.hpp.
#include "updater/apply_temporary_folder.hpp"

#include <filesystem>
#include <system_error>

#include "support/leftover_sweep.hpp"

namespace updater {

std::size_t sweep_apply_temporary_folders() noexcept {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        return 0;
    }
    return support::files::sweep_leftover_folders(temp, APPLY_TEMPORARY_FOLDER_PREFIX,
                                                  support::files::leftover_cutoff());
}

}  // namespace updater
