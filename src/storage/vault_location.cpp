/*
 * Converts the vault's location to and from a line of JSON, and keeps the last one in memory and,
 * once a file is set, on disk. use_file loads the book from the file. record compares a new
 * location with the one held and, where the file lacks it, replaces the file through a temporary
 * one. Both turn read and write failures into journal lines, and lock_ keeps the record, the
 * file's path and the flag that says they agree in step.
 */
#include "storage/vault_location.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "node_state/journal.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"
#include "support/leftover_sweep.hpp"

namespace tunnel_client::storage_roots {

namespace fs = std::filesystem;

namespace {

// The record is two short texts; a longer file is no record of ours.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;
constexpr std::string_view TEMP_PREFIX = "qvix-vault-location-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// Goes through UTF-8 on every system, so a name with accents survives the round trip with path_of
// whatever the locale or code page.
std::string text_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_of(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// The whole file, or nullopt when it does not exist. Throws filesystem_error when it cannot be
// read, runtime_error when it is too long to be a record.
std::optional<std::string> read_small_file(const fs::path& file) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
    // the open instead of passing for a missing file. Any error but "no such file" throws, so a
    // folder that cannot be examined is not taken for one without a record.
    if (!fs::exists(fs::symlink_status(file, error))) {
        if (error && error != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("cannot examine the vault record", file, error);
        }
        return std::nullopt;
    }
    support::files::InputFile in(file);
    std::string content;
    std::string piece(4096, '\0');
    for (;;) {
        const std::size_t got = in.read(piece.data(), piece.size());
        content.append(piece.data(), got);
        if (content.size() > MAX_RECORD_BYTES) {
            throw std::runtime_error("fichier trop long");
        }
        // A short read marks the end. A file of exactly 4096 bytes fills the first piece, and a
        // second read of 0 bytes ends the loop. The limit is checked after each piece, so content
        // never grows past 64 KiB plus one piece.
        if (got < piece.size()) {
            return content;
        }
    }
}

// Makes the record's folder, owner-only; a folder that is a link is refused.
void prepare_folder(const fs::path& folder) {
    fs::create_directories(folder);
    // is_directory follows links, so a link to a folder would pass it; the test on the link's own
    // status has to come first. Both run before secure_dir, so the folder behind a refused link is
    // left as it is.
    if (fs::is_symlink(fs::symlink_status(folder)) || !fs::is_directory(folder)) {
        throw fs::filesystem_error("dossier d'état refusé (lien ou fichier)", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    support::files::secure_dir(folder);
}

void write_record_file(const fs::path& file, const VaultLocation& location) {
    prepare_folder(file.parent_path());
    auto temp = support::files::ExclusiveFile::create(file.parent_path(), TEMP_PREFIX, TEMP_SUFFIX);
    // From here until release, the guard covers every step that can throw. The sync comes before
    // the rename, so the final name does not point at content that has yet to reach the disk.
    support::files::TempFileGuard guard(temp.path());
    temp.write(vault_location_text(location));
    temp.sync();
    temp.close();
    support::files::atomic_replace(temp.path(), file);
    guard.release();
}

}  // namespace

std::string vault_location_text(const VaultLocation& location) {
    support::Json record = support::Json::object();
    record["storage_root"] = text_of(location.root);
    record["vault_id"] = location.vault_id;
    return record.dump() + "\n";
}

std::optional<VaultLocation> parse_vault_location(std::string_view text) {
    support::Json record;
    try {
        record = support::parse_json(text);
    } catch (const support::JsonParseError&) {
        return std::nullopt;
    }
    const support::Json* root = support::member(record, "storage_root");
    const support::Json* id = support::member(record, "vault_id");
    if (!record.is_object() || root == nullptr || id == nullptr || !root->is_string() ||
        !id->is_string()) {
        return std::nullopt;
    }
    VaultLocation location{path_of(root->get<std::string>()), id->get<std::string>()};
    // A relative root is refused because it would name another folder under another working
    // directory.
    if (location.root.empty() || !location.root.is_absolute() || location.vault_id.empty()) {
        return std::nullopt;
    }
    return location;
}

void VaultLocationBook::use_file(const fs::path& file) {
    // What a writer killed before its rename left, from before this process started.
    support::files::sweep_leftover_files(file.parent_path(), TEMP_PREFIX, TEMP_SUFFIX,
                                         support::files::leftover_cutoff());
    std::optional<VaultLocation> read;
    std::string failure;
    try {
        if (std::optional<std::string> text = read_small_file(file)) {
            read = parse_vault_location(*text);
            if (!read) {
                failure = "ce n'est pas un emplacement de coffre";
            }
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A missing file leaves both read and failure empty, so a first start journals nothing.
    if (!failure.empty()) {
        append_log(fmt::format("Emplacement du coffre illisible dans {} : {}. Il sera réécrit "
                               "dès que le nœud verra son coffre.",
                               text_of(file), failure),
                   "WARNING", "SYSTEM");
    }
    // The file replaces whatever the book held, even when it gave no record: a location recorded
    // in memory before this call is dropped.
    std::lock_guard<std::mutex> guard(lock_);
    file_ = file;
    file_holds_record_ = read.has_value();
    recorded_ = std::move(read);
}

std::optional<fs::path> VaultLocationBook::file() const {
    std::lock_guard<std::mutex> guard(lock_);
    return file_;
}

std::optional<VaultLocation> VaultLocationBook::recorded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return recorded_;
}

void VaultLocationBook::record(const VaultLocation& location) {
    std::string failure_line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An equal location is not enough once a file is set: after a failed write the flag is
        // false, so the same location comes through again and the write is retried.
        if (recorded_ == location && (!file_ || file_holds_record_)) {
            return;
        }
        recorded_ = location;
        file_holds_record_ = false;
        if (!file_) {
            return;
        }
        try {
            // Written while lock_ is held, so two threads cannot leave the file with one location
            // and the book with another.
            write_record_file(*file_, location);
            file_holds_record_ = true;
            last_failure_.clear();
            return;
        } catch (const std::exception& error) {
            const std::string failure = error.what();
            // The same error on ten calls in a row gives one line; a success clears last_failure_,
            // so the error is reported again if it returns later.
            if (failure == last_failure_) {
                return;
            }
            last_failure_ = failure;
            failure_line = fmt::format(
                "Emplacement du coffre non enregistré dans {} : {}. Si le nœud redémarre pendant "
                "une absence du disque de stockage, il ne saura pas où était son coffre.",
                text_of(*file_), failure);
        }
    }
    // Reached only with a new failure, and after lock_ is released, so the book is not held up by
    // the journal.
    append_log(failure_line, "WARNING", "SYSTEM");
}

VaultLocationBook& node_vault_locations() {
    static VaultLocationBook book;
    return book;
}

}  // namespace tunnel_client::storage_roots
