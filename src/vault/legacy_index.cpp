/*
 * Decrypts the single-file index, falls back to its previous generation and moves both files out
 * of the way once their records live elsewhere. A load runs from reading the whole file, through
 * the length check and AES-GCM opening, to parsing; the fault noted for the current file travels
 * with the fall-back into the report. Only a previous generation that both authenticates and
 * parses is written back. Retiring assumes that the caller has already stored the loaded records
 * durably, since it ends by removing the previous generation.
 */
#include "vault/legacy_index.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/files.hpp"
#include "support/leftover_sweep.hpp"

namespace vault {
namespace fs = std::filesystem;

namespace {

// With the 12-byte nonce this is 13: a 12-byte file is reported as too_short, while a 13-byte one
// goes on to decryption and is judged there.
constexpr std::size_t INDEX_MIN_FILE_SIZE = support::crypto::GCM_NONCE_SIZE + 1;

std::string read_whole_file(const fs::path& path) {
    support::files::InputFile in(path);
    std::string content;
    std::string piece(64 * 1024, '\0');
    for (;;) {
        const std::size_t got = in.read(piece.data(), piece.size());
        content.append(piece.data(), got);
        // A short read is taken as the end of the file. A 100 KiB file takes two reads (65536,
        // then 36864 bytes); one of exactly 64 KiB needs a second read that returns 0.
        if (got < piece.size())
            break;
    }
    return content;
}

void remove_if_there(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    // A file already gone counts as removed, so retiring can be repeated after an interruption.
    if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot remove file", path, error);
}

}  // namespace

LegacyIndexFile::LegacyIndexFile(fs::path vault_dir, const support::crypto::Aes256Key& key,
                                 IndexFallbackHandler on_fallback)
    : vault_dir_(std::move(vault_dir)), key_(key), on_fallback_(std::move(on_fallback)) {}

LegacyIndexFile::~LegacyIndexFile() {
    support::crypto::wipe(key_.data(), key_.size());
}

bool LegacyIndexFile::present() const {
    std::error_code error;
    // With the error code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    return fs::exists(current_path(), error) || fs::exists(previous_path(), error);
}

// Sets `fault` only on failure; after a success it keeps the value the caller gave it.
std::optional<std::string> LegacyIndexFile::_open_sealed(std::string_view bytes,
                                                         IndexFault& fault) const {
    if (bytes.size() < INDEX_MIN_FILE_SIZE) {
        fault = IndexFault::too_short;
        return std::nullopt;
    }
    try {
        return support::crypto::aes256_gcm_open(key_,
                                                bytes.substr(0, support::crypto::GCM_NONCE_SIZE),
                                                bytes.substr(support::crypto::GCM_NONCE_SIZE));
    } catch (const support::crypto::AuthenticationError&) {
        fault = IndexFault::not_authenticated;
        return std::nullopt;
    }
}

VaultIndex LegacyIndexFile::load() const {
    const bool has_current = fs::exists(current_path());
    IndexFault fault = IndexFault::missing;
    if (has_current) {
        const std::string current = read_whole_file(current_path());
        // Once the current file authenticates, a parse failure leaves load() as an exception: the
        // previous generation is not tried.
        if (std::optional<std::string> plaintext = _open_sealed(current, fault)) {
            // Texts must be strict UTF-8; the top level must be an object.
            return VaultIndex::parse(std::move(*plaintext));
        }
    }

    // index.enc is missing or cannot be authenticated: the previous generation serves when it
    // authenticates under this same key. Under another key neither does, and the current
    // file's own failure is raised below with nothing touched.
    if (fs::exists(previous_path())) {
        const std::string previous = read_whole_file(previous_path());
        IndexFault previous_fault = IndexFault::missing;
        if (std::optional<std::string> plaintext = _open_sealed(previous, previous_fault)) {
            // Declared outside the try so that its catch covers parsing alone, not the restore and
            // report below.
            std::optional<VaultIndex> index;
            try {
                index = VaultIndex::parse(std::move(*plaintext));
            } catch (const std::exception&) {
                // Authenticated yet unusable: not a generation to fall back to.
            }
            if (index) {
                IndexFallback event;
                event.fault = fault;
                try {
                    // The sealed bytes go back exactly as read, with no new encryption or nonce. A
                    // failure here is only recorded in the event, as the index is already in
                    // memory.
                    _replace_current(previous);
                } catch (const std::exception& error) {
                    event.restore_error = error.what();
                }
                _report(event);
                return std::move(*index);
            }
        }
    }

    if (!has_current)
        return VaultIndex::make_default();
    if (fault == IndexFault::too_short)
        throw std::runtime_error("Index coffre corrompu.");
    throw support::crypto::AuthenticationError();
}

void LegacyIndexFile::_replace_current(std::string_view sealed_file) const {
    // Written beside index.enc and renamed over it, so index.enc is always whole.
    support::files::ExclusiveFile temp = support::files::ExclusiveFile::create(
        vault_dir_, VAULT_INDEX_TEMP_PREFIX, VAULT_INDEX_TEMP_SUFFIX);
    // Removes the temporary file if any step up to the rename throws.
    support::files::TempFileGuard guard(temp.path());
    temp.write(sealed_file);
    // Flushed before the rename, so that a power cut cannot leave the final name on unwritten
    // content.
    temp.sync();
    temp.close();
    support::files::secure_file(temp.path());
    support::files::atomic_replace(temp.path(), current_path());
    // After the rename the temporary name no longer exists, so nothing is left to clean up.
    guard.release();
    support::files::secure_file(current_path());
}

void LegacyIndexFile::_report(const IndexFallback& event) const {
    // Calling an empty std::function would throw, so a missing handler is skipped.
    if (!on_fallback_)
        return;
    try {
        on_fallback_(event);
    } catch (...) {  // reporting must not undo an operation that can go on
    }
}

void LegacyIndexFile::retire() const {
    std::error_code error;
    if (fs::exists(current_path(), error)) {
        support::files::atomic_replace(current_path(), carried_path());
    } else if (fs::exists(previous_path(), error) && !fs::exists(carried_path(), error)) {
        // The carried generation was the previous one and could not be put back as index.enc.
        support::files::atomic_replace(previous_path(), carried_path());
    }
    support::files::secure_file(carried_path());
    remove_if_there(previous_path());
}

std::size_t LegacyIndexFile::sweep_leftovers() const {
    return support::files::sweep_leftover_files(vault_dir_, VAULT_INDEX_TEMP_PREFIX,
                                                VAULT_INDEX_TEMP_SUFFIX,
                                                support::files::leftover_cutoff());
}

}  // namespace vault
