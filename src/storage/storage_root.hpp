// The storage root: which folder may hold the node's blobs and vault, and whether the one in
// force can be used right now.
//
// Two rules live here.
//
// The root rule decides whether a proposed storage directory (from the platform's profile or
// the dashboard's settings form) may become the root. Refused are: a file-system or drive
// root; the system's own folders; the home directory of the node's user and every folder that
// contains it; the install directory, every folder that contains it and every folder inside it
// other than its "stockage" folder (the default root); the temporary directory; a folder that
// is not the node user's own or that others may write to; and an existing folder that already
// holds other things than a vault, the legacy blob layout or file-system housekeeping entries.
// A folder that does not exist yet is accepted: whether it may be created is decided when it
// is used. The rule only reads; it never creates or changes anything.
//
// The use rule runs on every use of the root in force (`open_root_for_use`). The place must
// still pass the path part of the root rule and still be the node user's own. A missing root
// is created, as one folder with owner-only mode, only when nothing says that a disk is
// missing: not when it held the vault (earlier in this run, or as the node's vault record
// says, vault_location.hpp: its disk has vanished), not when its parent folder is missing too
// (the disk that carries the parent is not mounted), not when it is a link whose target is
// missing, and not when it lies below a mount point that the system's mount table lists but
// that is not mounted. A root that held the vault and whose vault folder is gone is unusable
// too, and so is a root the record names whose vault carries another id than the recorded one
// (or none): another disk, or an empty folder, stands where the vault's disk was. In those
// cases nothing is created or written and StorageRootUnavailable says why; once the disk is
// back, the next use succeeds by itself. A root the record does not name is a place named
// anew: when it holds a vault, the record is pointed at it (an older vault without an id gets
// one first). The node sets modes only on folders it creates.
//
// Everything that depends on the system (its folders, who owns a folder, the mount table,
// creating a folder without following links) is behind the per-OS functions at the end,
// defined in storage_root_posix.cpp and storage_root_windows.cpp. The rules themselves take
// a RootContext, so that a test can hand them any install, home or temporary folder and any
// user.
//
// Thread-safety: every function may be called from any thread. The memory of roots that held
// a vault is process-wide and guarded by a lock of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/vault_location.hpp"

namespace tunnel_client::storage_roots {

// The install directory's folder that is the default root.
inline constexpr std::string_view DEFAULT_ROOT_NAME = "stockage";

// Why the root in force cannot be used now. `refused()` tells a root that breaks the root rule
// (journalled on channel SECURITY) from one whose disk seems to be missing (channel SYSTEM).
// The message is French and names the root.
class StorageRootUnavailable : public std::runtime_error {
  public:
    StorageRootUnavailable(std::filesystem::path root, bool refused, const std::string& message)
        : std::runtime_error(message), root_(std::move(root)), refused_(refused) {}
    const std::filesystem::path& root() const { return root_; }
    bool refused() const { return refused_; }

  private:
    std::filesystem::path root_;
    bool refused_;
};

// The system's own folders, resolved.
struct SystemFolders {
    std::vector<std::filesystem::path> trees;       // refused with everything inside them
    std::vector<std::filesystem::path> folders;     // refused themselves only
    std::vector<std::filesystem::path> data_areas;  // refused themselves; a folder below one is
                                                    // accepted even inside a tree (/var/lib/x)
};

// What the rules need to know about this node and machine. Every path is resolved.
struct RootContext {
    std::filesystem::path install_dir;
    std::vector<std::filesystem::path> home_dirs;  // the node user's home, as HOME and as the
                                                   // account database name it
    std::filesystem::path temp_dir;
    SystemFolders system;
    std::string node_user;  // as folder_facts names owners
    // Where the node's vault lives, remembered across restarts; none: only this run's memory.
    VaultLocationBook* vault_locations = nullptr;
};

// The context of this process: BASE_DIR, the homes, the temporary directory, the system's
// folders, the user the node runs as and the node's vault record (node_vault_locations()).
RootContext current_context();

// The configured storage directory as a path: "./stockage" when `text` is empty, a leading "~"
// replaced by `home`, made absolute and lexically normal (no link is resolved here).
std::filesystem::path configured_root(const std::string& text, const std::string& home);

// `path` with links resolved as far as it exists (a missing tail is kept as written).
std::filesystem::path resolve(const std::filesystem::path& path);

// The path part of the root rule for a resolved path: the reason of a refusal (French, for the
// journal and the dashboard), or nullopt.
std::optional<std::string> location_refusal(const std::filesystem::path& resolved,
                                            const RootContext& context);

// The whole root rule for a proposed, resolved path: the reason of a refusal, or nullopt.
std::optional<std::string> refusal_of_proposed_root(const std::filesystem::path& resolved,
                                                    const RootContext& context);

// True when `folder` holds nothing but file-system housekeeping entries ("lost+found", ...),
// a vault folder, or the legacy blob layout (a zone folder holding fan-out folders of one or
// two characters). Reads at most a few hundred entries. Throws filesystem_error when the folder
// cannot be read.
bool holds_only_node_data(const std::filesystem::path& folder);

// The root in force, ready for use.
struct RootInUse {
    std::filesystem::path path;  // resolved
    bool holds_vault = false;    // its vault folder is there
};

// Applies the use rule to the configured root (see above): returns the resolved root, created
// when it was missing and nothing speaks against creating it. Throws StorageRootUnavailable for
// a refused or missing root, filesystem_error for a place that is not a folder or cannot be
// created.
RootInUse open_root_for_use(const std::filesystem::path& configured, const RootContext& context);

// Before a first vault is created in `root`: throws StorageRootUnavailable when the root lies
// below a listed mount point that is not mounted (its disk is missing).
void check_vault_may_be_created(const std::filesystem::path& root);

// Remembers that the root configured as `configured` holds the vault, for the rest of the run.
void note_vault_held(const std::filesystem::path& configured);
bool vault_was_held(const std::filesystem::path& configured);

// Mount points named by an fstab text (swap and pseudo entries left out) and by a
// /proc/self/mountinfo text, octal escapes ("\040") decoded.
std::vector<std::filesystem::path> fstab_mount_points(std::string_view fstab);
std::vector<std::filesystem::path> mountinfo_mount_points(std::string_view mountinfo);

// The deepest of `listed` (other than a file-system root) that is `root` or contains it and is
// not among `mounted`; nullopt when there is none, or when `mounted` is empty (the system did
// not say what is mounted).
std::optional<std::filesystem::path> unmounted_mount_point_above(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& listed,
    const std::vector<std::filesystem::path>& mounted);

// --- What each system provides (storage_root_posix.cpp, storage_root_windows.cpp) ------------

// The system's own folders as this system names them (not resolved).
SystemFolders system_folders();

// The user this process runs as, in the form folder_facts gives owners (a uid, a SID).
std::string node_user();

// The home directory that the account database gives the node's user; empty when none.
std::string account_home_directory();

struct FolderFacts {
    std::string owner;                // in node_user's form
    bool writable_by_others = false;  // the group or other users may create or delete entries
};
// Throws filesystem_error when the folder cannot be examined.
FolderFacts folder_facts(const std::filesystem::path& folder);

// Creates `folder`, whose parent must exist, with owner-only mode; an existing folder is
// accepted as it is. The last component is never followed when it is a link. Throws
// filesystem_error.
void create_one_folder(const std::filesystem::path& folder);

// The mount points the system's table of file systems lists, and those mounted now (both empty
// where the system keeps no such table).
std::vector<std::filesystem::path> listed_mount_points();
std::vector<std::filesystem::path> current_mount_points();

}  // namespace tunnel_client::storage_roots
