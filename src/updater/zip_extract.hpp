// Unpacking an update package (a ZIP archive) into a folder, member by member with libzip.
//
// No member can write outside the extraction root: an archive holding a member whose name is
// absolute (a leading separator, a drive letter or a network share), holds a ".." part, a ":"
// (a drive or a Windows stream) or a control character, or a member that is a symbolic link or
// any other special file, is refused whole before anything is written. Empty and "." parts are
// dropped. Names may use "/" or "\" as separators.
//
// Each file keeps the permission bits that the archive records for it (Unix archives), minus
// the set-user-ID, set-group-ID and sticky bits and the write bits of group and others; its
// owner can always read it. A file without recorded bits gets 0644, a folder 0755. Contents
// are streamed in 1 MiB pieces and checked against their CRC by libzip.
//
// Bounds: an archive of more than `max_members` members, a member larger than
// `max_member_bytes` or members larger than `max_total_bytes` together (uncompressed) is
// refused whole before anything is written, from the sizes the archive declares; the bytes
// actually inflated are counted too, so a member that inflates past its declared size or past
// a bound stops there (a ZIP bomb fills no disk; what was written before that stays in `root`,
// which the helper removes with its temporary folder). The defaults are far above a release package
// (two executables and a CA bundle, some tens of MiB) and far below what would fill a disk.
//
// Errors: ArchiveError for a refused or unreadable archive (with libzip's text for the
// latter), std::filesystem::filesystem_error for a write that fails. Thread-safety: no shared
// state.
#pragma once

#include <cstdint>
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

struct ExtractionLimits {
    std::uint64_t max_members = 10000;
    std::uint64_t max_member_bytes = 512ULL * 1024 * 1024;
    std::uint64_t max_total_bytes = 1024ULL * 1024 * 1024;
};

void extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& root,
                         const ExtractionLimits& limits = {});

}  // namespace updater
