// Unpacking an update package (a ZIP archive) into a folder, member by member with libzip.
//
// No member can write outside the extraction root: an archive holding a member whose name is
// absolute (a leading separator, a drive letter or a network share), holds a ".." part, a ":"
// (a drive or a Windows stream) or a control character, or a member that is a symbolic link or
// any other special file, is refused whole before anything is written. Empty and "." parts are dropped. Names
// may use "/" or "\" as separators.
//
// Each file keeps the permission bits that the archive records for it (Unix archives), minus
// the set-user-ID, set-group-ID and sticky bits and the write bits of group and others; its
// owner can always read it. A file without recorded bits gets 0644, a folder 0755. Contents
// are streamed in 1 MiB pieces and checked against their CRC by libzip.
//
// Errors: ArchiveError for a refused or unreadable archive (with libzip's text for the
// latter), std::filesystem::filesystem_error for a write that fails. Thread-safety: no shared
// state.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace updater {

class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The relative path a member name stands for, or nothing when the name could lead out of the
// extraction root. "a/./b//c" gives a/b/c; "" and "./" give an empty path.
std::optional<std::filesystem::path> _safe_member_path(std::string_view name);

// The permission bits a member is written with, from its recorded Unix mode (0: none).
std::filesystem::perms _member_permissions(unsigned recorded_mode, bool is_directory);

void extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& root);

}  // namespace updater
