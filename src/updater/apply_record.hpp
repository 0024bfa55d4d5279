// The apply's own folder in the install directory, and the record in it that says how far an
// apply went, so that the next start of either executable can finish it or undo it.
//
// Layout, on the install directory's own file system (so that it survives a power cut even
// when the update folder lies in a temporary directory emptied at boot):
//   <install_dir>/.quarvix-update/            owner-only; made before any installed entry is
//                                             touched, removed once the apply is settled
//   <install_dir>/.quarvix-update/backup/     the rollback copy: each installed top-level entry
//                                             the payload replaces, as it was
//   <install_dir>/.quarvix-update/apply.json  the record: {"version", "stage", "entries":
//                                             [{"name", "existed_before"}]}
// The record is written only once the rollback copy is whole and flushed, and always through
// an exclusive temporary file, a flush and a rename: on disk it is absent, or whole.
//
// The record is read back as untrusted input: an entry name must be one plain name of the
// install directory's top level (not empty, ".", "..", no separator, drive or stream colon,
// not the apply folder itself, not a preserved name such as "stockage"), else
// ApplyRecordError. Thread-safety: no shared state; one process settles one install at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "updater/helper_steps.hpp"

namespace updater {

inline constexpr std::string_view APPLY_FOLDER_NAME = ".quarvix-update";
inline constexpr std::string_view APPLY_RECORD_NAME = "apply.json";
inline constexpr std::string_view ROLLBACK_COPY_NAME = "backup";

std::filesystem::path apply_folder(const std::filesystem::path& install_dir);
std::filesystem::path apply_record_file(const std::filesystem::path& install_dir);
std::filesystem::path rollback_copy_folder(const std::filesystem::path& install_dir);

// "copying": installed entries may be a mix of both versions; the way back is the rollback
// copy. "copied": every payload file is in place; only the clean-up is left.
enum class ApplyStage { copying, copied };

struct ApplyRecord {
    std::string version;
    ApplyStage stage = ApplyStage::copying;
    // Every top-level entry the apply writes, in the order it writes them.
    std::vector<TouchedEntry> entries;
};

// A record that cannot be trusted: unreadable, not JSON, a field missing, or an entry name
// that could reach outside the install directory's top level.
class ApplyRecordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// True for a name that stands for one entry of the install directory's top level and that an
// apply may write (see above).
bool is_plain_entry_name(std::string_view name);

// Names compare as the file system does: without regard to ASCII case on Windows and macOS.
bool is_apply_folder_name(std::string_view name);

// Writes the record durably (exclusive temporary file in the apply folder, flush, rename,
// folder flush). Raises std::filesystem::filesystem_error.
void write_apply_record(const std::filesystem::path& install_dir, const ApplyRecord& record);

// The record, or nothing when the apply folder holds none. Raises ApplyRecordError.
std::optional<ApplyRecord> read_apply_record(const std::filesystem::path& install_dir);

}  // namespace updater
