// The vault's identity: a random id kept in the vault folder ("vault-id"), written when the
// vault is made, so that the node can tell its own vault from an empty folder or another
// vault found at the same place (a disk that is not mounted, another disk mounted instead).
//
// The id is 32 lower-case hexadecimal characters (16 bytes from the secure random source). It
// is no secret: it names the vault, it protects nothing. The file is owner-only and written
// durably: an exclusive temporary file in the vault folder ("qvix-vault-id-*.tmp"), flushed to
// stable storage, renamed into place, the folder flushed, so that a power cut leaves either no
// id or the whole id. A temporary file that a killed writer left is swept by the next writer,
// and whenever a vault folder without an id is opened (sweep_vault_id_leftovers).
//
// Thread-safety: every function may be called from any thread. Writers in this process are
// serialised, so two threads that find the same vault without an id never give it two ids.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vault {

inline constexpr std::string_view VAULT_ID_FILENAME = "vault-id";
inline constexpr std::string_view VAULT_ID_TEMP_PREFIX = "qvix-vault-id-";
inline constexpr std::string_view VAULT_ID_TEMP_SUFFIX = ".tmp";

// The id written in `vault_dir`, surrounding blanks trimmed (at most a few hundred bytes are
// read); nullopt when the vault has no id file (one made by an older version) or an empty
// one. Throws
// filesystem_error when the file is there but cannot be read.
std::optional<std::string> read_vault_id(const std::filesystem::path& vault_dir);

// The id of the vault in `vault_dir`: the one written there, or a new one written first when
// it has none. Throws filesystem_error when the id cannot be read or written.
std::string ensure_vault_id(const std::filesystem::path& vault_dir);

// Removes the temporary files of the id's writing that a killed writer left in `vault_dir`.
// Runs while no writer of this process is at work, so every such file is a leftover. Failures
// are ignored (the file stays for the next sweep).
void sweep_vault_id_leftovers(const std::filesystem::path& vault_dir) noexcept;

}  // namespace vault
