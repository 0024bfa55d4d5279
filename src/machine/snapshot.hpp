// The server snapshot: the node's one picture of itself, rebuilt from nothing on every call.
// Measured machine resources (the file system of the storage root, memory, processors, the
// network address), the declared storage envelope, the health score and earnings projection,
// and a copy of what the node learnt from the platform, under French keys in a fixed order.
//
// Thread-safety: built concurrently by the agent thread and dashboard threads; reads the
// stores only through their copying loads and takes no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/storage_root.hpp"
#include "support/json_values.hpp"

namespace tunnel_client {

using support::Json;

// What the host reports, measured once per snapshot.
struct HostReadings {
    std::uint64_t disk_total_bytes = 0;
    std::uint64_t disk_free_bytes = 0;  // available to the node's user
    std::uint64_t ram_total_bytes = 0;
    std::uint64_t ram_available_bytes = 0;
    unsigned cpu_threads = 0;  // 0 when the host cannot tell
    std::string host_name;
    std::string mac_address;  // "Non detectee" when none qualifies
    std::string system;       // "{system} {release} ({machine})"
    // Why the storage root cannot be used now (its disk seems missing, or it breaks the root
    // rule); empty when it can. The disk figures are then 0.
    std::string storage_unavailable;
};

// The configured storage directory ("./stockage" when empty, relative to the current directory), a
// leading "~" expanded to the home directory, made absolute with links resolved, under the use rule
// of storage_root.hpp: a missing root is created (one folder, owner-only) unless its disk seems to
// be missing; a root that held the vault (earlier in the run, or as the node's vault record says)
// is never created again; modes are set only on a folder created here. Runs on every use, so a
// changed setting takes effect at once. Throws storage_roots::StorageRootUnavailable (journalled
// once per distinct text: SECURITY for a refused root, SYSTEM for a missing disk, and a line again
// when the root is usable once more), or std::filesystem::filesystem_error, with the file system's
// text, when the folder cannot be created or is not a directory.
std::filesystem::path _storage_root(const Json& config);

// The same, with what the use rule found (whether the vault folder is there).
storage_roots::RootInUse storage_root_in_use(const Json& config);

// The configured root of `config` before links are resolved: the key under which the run, and
// the node's vault record across restarts, remember that a root held the vault.
std::filesystem::path configured_storage_root(const Json& config);

// The link-layer address of the first qualifying interface, or "Non detectee".
std::string get_mac_address();

// The choice get_mac_address makes among the host's addresses, in the host's order: the first
// that is not empty, does not begin with "00:00" (the loopback's all-zero address in the Linux
// and macOS form) and is not all zeros in any form (Windows writes "00-00-..."); else "Non
// detectee".
std::string choose_mac_address(const std::vector<std::string>& addresses);

// Measures the host for the given storage root.
HostReadings read_host(const std::filesystem::path& storage_root);
// Measures the host but not the disk (whose figures stay 0): for a root that cannot be used.
HostReadings read_host_without_disk();

// The snapshot from given readings (pure apart from its arguments and the fixed settings): the
// rules of every key. Throws std::invalid_argument when the configured storage_limit_gb cannot
// be read as a number; unreadable runtime-state values count as 0 instead.
Json build_server_snapshot(const Json& config, const Json& runtime_state,
                           const std::filesystem::path& storage_root, const HostReadings& host,
                           double now);

// The snapshot of this machine. An absent or empty `config` means the stored configuration.
// Creates the storage root when missing and allowed. A root that cannot be used now
// (StorageRootUnavailable) gives disk figures of 0 and an entry of `alertes_stockage`, so that
// heartbeats and task polls go on; other errors of _storage_root, of the disk-space reading or
// of build_server_snapshot are thrown.
Json get_server_snapshot(const Json& config = Json());

}  // namespace tunnel_client
