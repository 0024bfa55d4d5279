// See launchd_restart.hpp.
#include "updater/launchd_restart.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "support/clock.hpp"
#include "support/files.hpp"

namespace updater {

std::optional<std::filesystem::path> launchd_restart_file() {
    const char* value = std::getenv(LAUNCHD_RESTART_FILE_VARIABLE);
    // The empty text is tested here because an empty path is not absolute: without this test a
    // blank variable would raise the error below instead of giving nullopt.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path file(value);
    if (!file.is_absolute()) {
        throw std::runtime_error(fmt::format(
            "{} doit être un chemin absolu: le nœud n'est pas redémarré hors de sa tâche launchd.",
            LAUNCHD_RESTART_FILE_VARIABLE));
    }
    return file;
}

void request_launchd_restart(const std::filesystem::path& file, const std::string& version) {
    // Written beside the file and renamed over it: launchd sees the folder and the file
    // change, and never a half-written file.
    const std::filesystem::path folder =
        file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    // The temporary file shares the target's folder because a rename is atomic only within one
    // filesystem.
    support::files::ExclusiveFile fresh = support::files::ExclusiveFile::create(
        folder, ".qvix-launchd-", ".tmp");
    support::files::TempFileGuard guard(fresh.path());
    fresh.write(fmt::format("{} {}\n", version, support::local_timestamp(support::unix_now())));
    // Contents are synced and the file closed before the rename, so the watched name is not given
    // to data still waiting to be written.
    fresh.sync();
    fresh.close();
    support::files::atomic_replace(fresh.path(), file);
    // Released only after the rename succeeded: from then on the temporary name is gone.
    guard.release();
}

}  // namespace updater
