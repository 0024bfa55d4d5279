#include "vault/vault_identity.hpp"

#include <mutex>
#include <system_error>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/leftover_sweep.hpp"
#include "support/text.hpp"

namespace vault {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t ID_BYTES = 16;
// An id file is one short line; a longer one is read no further.
constexpr std::size_t MAX_ID_FILE_BYTES = 256;

std::mutex& id_writers() {
    static std::mutex lock;
    return lock;
}

// Under the writers' lock: no temporary file of this process is being written, so any one
// there, however recent, is a leftover.
void sweep_leftovers_locked(const fs::path& vault_dir) noexcept {
    support::files::sweep_leftover_files(vault_dir, VAULT_ID_TEMP_PREFIX, VAULT_ID_TEMP_SUFFIX,
                                         support::files::LeftoverClock::time_point::max());
}

}  // namespace

std::optional<std::string> read_vault_id(const fs::path& vault_dir) {
    const fs::path file = vault_dir / VAULT_ID_FILENAME;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (!fs::exists(status)) {
        if (error && error != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("cannot examine the vault id", file, error);
        }
        return std::nullopt;
    }
    support::files::InputFile in(file);
    std::string content(MAX_ID_FILE_BYTES, '\0');
    std::size_t length = 0;
    while (length < content.size()) {
        const std::size_t got = in.read(content.data() + length, content.size() - length);
        if (got == 0) {
            break;
        }
        length += got;
    }
    content.resize(length);
    std::string id = support::trim(content);
    if (id.empty()) {
        return std::nullopt;
    }
    return id;
}

std::string ensure_vault_id(const fs::path& vault_dir) {
    std::lock_guard<std::mutex> guard(id_writers());
    if (std::optional<std::string> existing = read_vault_id(vault_dir)) {
        return *existing;
    }
    sweep_leftovers_locked(vault_dir);
    const std::string id = support::crypto::random_hex(ID_BYTES);
    auto temp = support::files::ExclusiveFile::create(vault_dir, VAULT_ID_TEMP_PREFIX,
                                                      VAULT_ID_TEMP_SUFFIX);
    support::files::TempFileGuard guard_temp(temp.path());
    temp.write(id + "\n");
    temp.sync();
    temp.close();
    // Flushes the file again, renames it into place and flushes the folder.
    support::files::atomic_replace(temp.path(), vault_dir / VAULT_ID_FILENAME);
    guard_temp.release();
    return id;
}

void sweep_vault_id_leftovers(const fs::path& vault_dir) noexcept {
    try {
        std::lock_guard<std::mutex> guard(id_writers());
        sweep_leftovers_locked(vault_dir);
    } catch (const std::system_error&) {
        // The lock could not be taken: the next sweep removes them.
    }
}

}  // namespace vault
