/*
 * Saves and reloads the JSON record of an update being applied: its version, the stage reached and
 * the top-level entries it touches, each with whether it existed before. Paths are all derived
 * from the installation folder. Writing goes through a temporary file that then replaces the
 * record; reading returns nothing when there is no record, and throws when one exists but fails a
 * check.
 */
#include "updater/apply_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"
#include "updater/ascii_case.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// A version and a list of top-level names: anything larger is not one of ours.
constexpr std::uintmax_t kLargestRecordBytes = 1024 * 1024;

// These texts are stored in the file and matched on reading, so changing one makes existing
// records fail as an unknown stage.
constexpr std::string_view kStageCopying = "copying";
constexpr std::string_view kStageCopied = "copied";

// Case is ignored on Windows and macOS, whose file systems usually treat "Data" and "data" as one
// entry; elsewhere they are two.
bool same_entry_name(std::string_view a, std::string_view b) {
#if defined(_WIN32) || defined(__APPLE__)
    return to_lower_ascii(a) == to_lower_ascii(b);
#else
    return a == b;
#endif
}

std::string_view stage_text(ApplyStage stage) {
    return stage == ApplyStage::copied ? kStageCopied : kStageCopying;
}

// The size is checked before reading, so an oversized file is not loaded into memory. A file of
// exactly 1048576 bytes is still accepted.
std::string read_small_file(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) {
        throw ApplyRecordError(fmt::format("taille illisible: {}", error.message()));
    }
    if (size > kLargestRecordBytes) {
        throw ApplyRecordError(fmt::format("fichier trop grand ({} octets)", size));
    }
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        throw ApplyRecordError("fichier illisible");
    }
    return std::string((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
}

// Throws at the first missing or mistyped field, so a caller never gets a half-filled record. An
// empty entries array is accepted.
ApplyRecord record_from(const support::Json& json) {
    const support::Json* version = support::member(json, "version");
    const support::Json* stage = support::member(json, "stage");
    const support::Json* entries = support::member(json, "entries");
    if (version == nullptr || !version->is_string() || version->get<std::string>().empty()) {
        throw ApplyRecordError("version absente");
    }
    if (stage == nullptr || !stage->is_string() ||
        (stage->get<std::string>() != kStageCopying && stage->get<std::string>() != kStageCopied)) {
        throw ApplyRecordError("étape inconnue");
    }
    if (entries == nullptr || !entries->is_array()) {
        throw ApplyRecordError("liste des éléments absente");
    }
    ApplyRecord record;
    record.version = version->get<std::string>();
    record.stage =
        stage->get<std::string>() == kStageCopied ? ApplyStage::copied : ApplyStage::copying;
    for (const support::Json& entry : *entries) {
        const support::Json* name = support::member(entry, "name");
        const support::Json* existed = support::member(entry, "existed_before");
        if (name == nullptr || !name->is_string() || existed == nullptr || !existed->is_boolean()) {
            throw ApplyRecordError("élément mal formé");
        }
        const std::string text = name->get<std::string>();
        // One refused name rejects the whole record instead of being skipped, since a rollback
        // from a partial list would be incomplete.
        if (!is_plain_entry_name(text)) {
            throw ApplyRecordError(fmt::format("nom d'élément refusé: \"{}\"", text));
        }
        record.entries.push_back(TouchedEntry{text, existed->get<bool>()});
    }
    return record;
}

}  // namespace

fs::path apply_folder(const fs::path& install_dir) {
    return install_dir / APPLY_FOLDER_NAME;
}

fs::path apply_record_file(const fs::path& install_dir) {
    return apply_folder(install_dir) / APPLY_RECORD_NAME;
}

fs::path rollback_copy_folder(const fs::path& install_dir) {
    return apply_folder(install_dir) / ROLLBACK_COPY_NAME;
}

// Accepts "lib" but refuses "lib/a" and "C:". The explicit length 4 keeps the NUL in the searched
// set; without it the view would end after the colon.
bool is_plain_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || is_apply_folder_name(name)) {
        return false;
    }
    // '/' and '\\' would name another folder, ':' a drive or an NTFS stream, NUL ends the name.
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
        return false;
    }
    // A rollback removes the entries the update brought: never the storage folder or another
    // entry that the copy leaves alone.
    return std::none_of(
        PRESERVED_TOP_LEVEL_NAMES.begin(), PRESERVED_TOP_LEVEL_NAMES.end(),
        [&](std::string_view preserved) { return same_entry_name(name, preserved); });
}

bool is_apply_folder_name(std::string_view name) {
    return same_entry_name(name, APPLY_FOLDER_NAME);
}

// Names are not checked here, yet read_apply_record refuses the whole record over one that
// is_plain_entry_name rejects, so callers must pass names it accepts.
void write_apply_record(const fs::path& install_dir, const ApplyRecord& record) {
    support::Json entries = support::Json::array();
    for (const TouchedEntry& entry : record.entries) {
        entries.push_back({{"name", entry.name}, {"existed_before", entry.existed_before}});
    }
    const support::Json json{
        {"version", record.version}, {"stage", stage_text(record.stage)}, {"entries", entries}};
    const fs::path folder = apply_folder(install_dir);
    // The temporary file sits in the record's own folder, so the replacement stays within one file
    // system, as an atomic rename requires.
    support::files::ExclusiveFile file =
        support::files::ExclusiveFile::create(folder, "apply-", ".tmp");
    support::files::TempFileGuard guard(file.path());
    // Bytes that are not valid UTF-8 are written as the replacement character instead of making
    // dump throw.
    file.write(json.dump(2, ' ', false, support::Json::error_handler_t::replace) + "\n");
    // The content must reach the disk before the rename, or a power loss could leave the record's
    // name on an empty or partial file.
    file.sync();
    file.close();
    support::files::atomic_replace(file.path(), apply_record_file(install_dir));
    guard.release();
}

std::optional<ApplyRecord> read_apply_record(const fs::path& install_dir) {
    const fs::path file = apply_record_file(install_dir);
    std::error_code error;
    // The link itself is examined, not its target, so a symbolic link in the record's place fails
    // the regular-file test below.
    const fs::file_status status = fs::symlink_status(file, error);
    // Tested before the error code, because a missing file may set that code too and is a normal
    // case here.
    if (status.type() == fs::file_type::not_found) {
        return std::nullopt;
    }
    if (error) {
        throw ApplyRecordError(fmt::format("état illisible: {}", error.message()));
    }
    if (!fs::is_regular_file(status)) {
        throw ApplyRecordError("ce n'est pas un fichier ordinaire");
    }
    try {
        return record_from(support::parse_json(read_small_file(file)));
    } catch (const ApplyRecordError&) {
        // Keeps the precise text of these errors; the next handler wraps other exceptions, such as
        // parsing failures, so callers handle one error type.
        throw;
    } catch (const std::exception& failure) {
        throw ApplyRecordError(fmt::format("contenu illisible: {}", failure.what()));
    }
}

}  // namespace updater
