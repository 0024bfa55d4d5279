// Files below the storage root that the platform names (legacy blob locations, the segments a
// legacy manifest lists), reached without ever following a link.
//
// A location is first cut into the components below the root, lexically: one that names the
// root itself, climbs out of it or enters the vault folder is refused with
// OUTSIDE_STORAGE_ROOT_MESSAGE. Then each folder on the way is opened from the one before it
// without following links (openat with O_NOFOLLOW on POSIX), and so is the file at the end: a
// link anywhere below the root is refused with the same message, even one that leads back into
// the root, so that no link, planted before or swapped in while the node works, can take a read,
// a deletion or an upload out of the root. The root itself is opened as the owner configured it.
// On Windows, a component that Windows reads as another name (a trailing dot or space, a
// stream, a device: windows_names.hpp) is refused with the same message, and the final path of
// every folder and file opened must lie below the root's and outside the vault folder, so that
// no alias (a short name, another letter case) reaches the vault. Nothing here creates a folder.
//
// Per-OS code: confined_files_posix.cpp and confined_files_windows.cpp; the cutting into
// components is shared (confined_files.cpp).
//
// Thread-safety: free functions may run on any thread; a ConfinedFile belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel_client {

// The refusal of any path from the platform that would leave the storage root.
inline constexpr std::string_view OUTSIDE_STORAGE_ROOT_MESSAGE =
    "Chemin de stockage invalide en dehors du répertoire autorisé.";

}  // namespace tunnel_client

namespace tunnel_client::confined {

// The components of `location` below `root` (resolved): `location` is relative to the root or
// absolute below it, and is made lexically normal. Throws std::runtime_error with
// OUTSIDE_STORAGE_ROOT_MESSAGE when it names the root itself, leaves it, enters the vault
// folder (in any letter case) or holds a NUL character.
std::vector<std::string> components_below(const std::filesystem::path& root,
                                          const std::filesystem::path& location);

// `root` joined with `components`: the absolute path a message names.
std::filesystem::path joined(const std::filesystem::path& root,
                             const std::vector<std::string>& components);

// A regular file below the root, open for reading.
class ConfinedFile {
  public:
    // nullopt when the file, or a folder on the way, is missing (or a folder on the way is a
    // plain file). Throws std::runtime_error with OUTSIDE_STORAGE_ROOT_MESSAGE when a
    // component is a link (on Windows also a name that Windows reads as another, or an entry
    // that resolves into the vault folder), filesystem_error when the file is not a regular
    // file or cannot be opened.
    static std::optional<ConfinedFile> open(const std::filesystem::path& root,
                                            const std::vector<std::string>& components);

    ConfinedFile(ConfinedFile&& other) noexcept;
    ConfinedFile& operator=(ConfinedFile&& other) noexcept;
    ConfinedFile(const ConfinedFile&) = delete;
    ConfinedFile& operator=(const ConfinedFile&) = delete;
    ~ConfinedFile();

    // A path through which this very file is opened again, whatever happens to the names on
    // the way, for as long as this object lives: "/proc/self/fd/N" on Linux, "/dev/fd/N" on
    // other POSIX systems; on Windows the file's final path, which the open handle keeps from
    // being renamed or deleted.
    std::filesystem::path reopen_path() const;
    // The file's size now.
    std::uint64_t size() const;
    // Reads on from the current position; fewer bytes only at the end, 0 there.
    std::size_t read(void* buffer, std::size_t size);
    // Back to the start. Where reopening shares the position with this object ("/dev/fd/N"
    // duplicates the descriptor), call it before the reopened file is read from its start.
    void rewind();
    // The path as named (root and components), for messages.
    const std::filesystem::path& named_path() const { return named_; }

  private:
    ConfinedFile(std::filesystem::path named, std::intptr_t handle, std::filesystem::path reopen)
        : named_(std::move(named)), handle_(handle), reopen_(std::move(reopen)) {}
    std::filesystem::path named_;
    std::intptr_t handle_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows)
    std::filesystem::path reopen_;
};

// Removes the file that `components` name below `root`; a link there is removed itself, never
// followed. False when it was already missing. Throws like ConfinedFile::open for a link on the
// way, filesystem_error when the removal fails (a folder there, for one).
bool remove_file(const std::filesystem::path& root, const std::vector<std::string>& components);

// Removes the folder that `components` name when it is an empty folder; any failure (not
// empty, missing, a link, a link on the way) is ignored.
void remove_empty_folder(const std::filesystem::path& root,
                         const std::vector<std::string>& components) noexcept;

// Walks the folders on the way to the last component: false when one is missing; throws like
// ConfinedFile::open when one is a link.
bool folders_on_the_way_exist(const std::filesystem::path& root,
                              const std::vector<std::string>& components);

}  // namespace tunnel_client::confined
