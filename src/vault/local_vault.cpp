#include "vault/local_vault.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace vault {
namespace fs = std::filesystem;
using support::Json;

namespace {

constexpr std::uint64_t MIB = 1048576;
constexpr long long MIN_SEGMENT_SIZE_MB = 4;
constexpr std::size_t INDEX_MIN_FILE_SIZE = support::crypto::GCM_NONCE_SIZE + 1;
constexpr std::size_t OBJECT_NAME_BYTES = 16;

constexpr std::string_view MODE_SINGLE = "single";
constexpr std::string_view MODE_SEGMENTED = "segmented";

// The vault's owner-only modes and file digest are the shared ones.
void _secure_dir(const fs::path& dir) {
    support::files::secure_dir(dir);
}
void _secure_file(const fs::path& file) {
    support::files::secure_file(file);
}
std::string _sha256_file(const fs::path& file) {
    return support::crypto::sha256_file_hex(file);
}

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string read_whole_file(const fs::path& path) {
    support::files::InputFile in(path);
    std::string content;
    std::string piece(64 * 1024, '\0');
    for (;;) {
        const std::size_t got = in.read(piece.data(), piece.size());
        content.append(piece.data(), got);
        if (got < piece.size())
            break;
    }
    return content;
}

// The descriptor's paths as text, in blob order; an absent or malformed list gives none.
std::vector<std::string> paths_of(const Json& descriptor) {
    std::vector<std::string> paths;
    const Json* list = support::member(descriptor, "paths");
    if (list == nullptr || !list->is_array())
        return paths;
    for (const Json& entry : *list)
        paths.push_back(support::as_text(entry));
    return paths;
}

bool lies_strictly_below(const fs::path& path, const fs::path& ancestor) {
    const fs::path relative = path.lexically_relative(ancestor);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Copies `source` to the end of `target` in 1 MiB pieces.
void append_file(support::files::ExclusiveFile& target, const fs::path& source,
                 std::vector<char>& buffer) {
    support::files::InputFile in(source);
    for (;;) {
        const std::size_t got = in.read(buffer.data(), buffer.size());
        if (got > 0)
            target.write(buffer.data(), got);
        if (got < buffer.size())
            break;
    }
}

// Removes the temporary file a segmented store has cut up; one already gone is no error.
void remove_consumed_file(const fs::path& temp_file) {
    std::error_code remove_error;
    fs::remove(temp_file, remove_error);
    if (remove_error && remove_error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot remove file", temp_file, remove_error);
    }
}

}  // namespace

LocalVault::LocalVault(const fs::path& storage_root, const std::string& key_b64,
                       long long segment_size_mb, VaultFolders folders)
    : storage_root_(fs::weakly_canonical(fs::absolute(storage_root))),
      key_(_decode_key(key_b64)),
      segment_size_bytes_(segment_size_bytes_for(segment_size_mb)),
      vault_dir_(storage_root_ / VAULT_DIRNAME),
      objects_dir_(vault_dir_ / VAULT_OBJECTS_DIRNAME),
      index_path_(vault_dir_ / VAULT_INDEX_FILENAME) {
    _ensure_layout(folders);
}

LocalVault::~LocalVault() {
    support::crypto::wipe(key_.data(), key_.size());
}

LocalVault::LocalVault(LocalVault&& other) noexcept
    : storage_root_(std::move(other.storage_root_)),
      key_(other.key_),
      segment_size_bytes_(other.segment_size_bytes_),
      vault_dir_(std::move(other.vault_dir_)),
      objects_dir_(std::move(other.objects_dir_)),
      index_path_(std::move(other.index_path_)),
      current_index_authenticated_(other.current_index_authenticated_),
      on_fallback_(std::move(other.on_fallback_)) {
    // An array moves by copying: leave no second copy of the key behind.
    support::crypto::wipe(other.key_.data(), other.key_.size());
}

LocalVault& LocalVault::operator=(LocalVault&& other) noexcept {
    if (this != &other) {
        storage_root_ = std::move(other.storage_root_);
        key_ = other.key_;
        support::crypto::wipe(other.key_.data(), other.key_.size());
        segment_size_bytes_ = other.segment_size_bytes_;
        vault_dir_ = std::move(other.vault_dir_);
        objects_dir_ = std::move(other.objects_dir_);
        index_path_ = std::move(other.index_path_);
        current_index_authenticated_ = other.current_index_authenticated_;
        on_fallback_ = std::move(other.on_fallback_);
    }
    return *this;
}

std::array<unsigned char, 32> LocalVault::_decode_key(const std::string& key_b64) {
    if (key_b64.empty())
        fail("Clé de coffre absente.");
    std::optional<std::string> decoded = support::crypto::base64_decode_strict(key_b64);
    if (!decoded)
        fail("Clé de coffre invalide.");
    if (decoded->size() != support::crypto::AES256_KEY_SIZE) {
        support::crypto::wipe(*decoded);
        fail("La clé de coffre doit contenir 32 octets.");
    }
    std::array<unsigned char, 32> key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    support::crypto::wipe(*decoded);
    return key;
}

void LocalVault::_ensure_layout(VaultFolders folders) const {
    std::error_code error;
    if (folders == VaultFolders::create_all) {
        // Only the folders made here are set owner-only; the parents of the root keep the
        // default mode of new folders.
        if (!fs::exists(storage_root_, error)) {
            fs::create_directories(storage_root_);
            _secure_dir(storage_root_);
        }
    } else if (!fs::is_directory(storage_root_, error)) {
        fail("Répertoire de stockage introuvable : " + storage_root_.string() + ".");
    }
    // One level at a time: a folder that vanishes meanwhile is never made again with its
    // parents on whatever file system lies below.
    for (const fs::path& dir : {vault_dir_, objects_dir_}) {
        const fs::file_status status = fs::symlink_status(dir, error);
        if (fs::is_symlink(status)) {
            fail("Chemin coffre invalide en dehors du répertoire de stockage.");
        }
        if (fs::exists(status)) {
            continue;
        }
        if (dir == vault_dir_ && folders == VaultFolders::existing) {
            fail("Aucun coffre dans le répertoire de stockage " + storage_root_.string() + ".");
        }
        if (fs::create_directory(dir)) {
            _secure_dir(dir);
        }
    }
}

fs::path LocalVault::_ensure_inside_storage(const fs::path& path) const {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    // Compare whole components, so "/data/root2" is not taken to lie inside "/data/root".
    auto root_it = storage_root_.begin();
    auto path_it = resolved.begin();
    for (; root_it != storage_root_.end(); ++root_it, ++path_it) {
        // A trailing separator on the root shows as a last, empty component.
        if (root_it->empty() && std::next(root_it) == storage_root_.end())
            break;
        if (path_it == resolved.end() || *path_it != *root_it) {
            fail("Chemin coffre invalide en dehors du répertoire de stockage.");
        }
    }
    return resolved;
}

VaultIndex LocalVault::_default_index() {
    return VaultIndex::make_default();
}

std::optional<std::string> LocalVault::_open_sealed(std::string_view bytes,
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

VaultIndex LocalVault::_load_index() const {
    current_index_authenticated_ = false;
    const bool has_current = fs::exists(index_path_);
    IndexFault fault = IndexFault::missing;
    std::string current;
    if (has_current) {
        current = read_whole_file(index_path_);
        if (std::optional<std::string> plaintext = _open_sealed(current, fault)) {
            current_index_authenticated_ = true;
            // Texts must be strict UTF-8; the top level must be an object.
            return VaultIndex::parse(std::move(*plaintext));
        }
    }

    // index.enc is missing or cannot be authenticated: the previous generation serves when it
    // authenticates under this same key. Under another key neither does, and the current
    // index's own failure is raised below with nothing touched.
    std::string().swap(current);
    const fs::path previous_path = previous_index_path();
    if (fs::exists(previous_path)) {
        const std::string previous = read_whole_file(previous_path);
        IndexFault previous_fault = IndexFault::missing;
        if (std::optional<std::string> plaintext = _open_sealed(previous, previous_fault)) {
            std::optional<VaultIndex> index;
            try {
                index = VaultIndex::parse(std::move(*plaintext));
            } catch (const std::exception&) {
                // Authenticated yet unusable: not a generation to fall back to.
            }
            if (index) {
                IndexFallback event;
                event.fault = fault;
                // Put the previous generation back as index.enc, so the next operation reads a
                // sound current index; index.enc.prev stays as it is until a new index is saved.
                const std::string_view bytes(previous);
                try {
                    _replace_index_file(bytes.substr(0, support::crypto::GCM_NONCE_SIZE),
                                        bytes.substr(support::crypto::GCM_NONCE_SIZE), false);
                } catch (const std::exception& error) {
                    event.restore_error = error.what();
                }
                _report_fallback(event);
                return std::move(*index);
            }
        }
    }

    if (!has_current)
        return _default_index();
    if (fault == IndexFault::too_short)
        fail("Index coffre corrompu.");
    throw support::crypto::AuthenticationError();
}

void LocalVault::_report_fallback(const IndexFallback& event) const {
    if (!on_fallback_)
        return;
    try {
        on_fallback_(event);
    } catch (...) {  // reporting must not undo an operation that can go on
    }
}

void LocalVault::_keep_current_as_previous() const {
    const fs::path previous_path = previous_index_path();
    // A second name for the current file, created under a fresh temporary name and renamed
    // over index.enc.prev: a crash at any point leaves index.enc untouched and index.enc.prev
    // either the older generation or the current one.
    const fs::path link =
        vault_dir_ / ("qvix-index-" + support::crypto::random_hex(OBJECT_NAME_BYTES) + ".enc");
    // Also removes the temporary name when rename(2) leaves it in place, which it does when
    // both names already are links to one file (after a crash between the two renames).
    support::files::TempFileGuard guard(link);
    std::error_code link_error;
    fs::create_hard_link(index_path_, link, link_error);
    if (link_error) {
        // File systems without hard links (FAT, exFAT, some network shares): a copy.
        support::files::InputFile in(index_path_);
        support::files::ExclusiveFile copy = support::files::ExclusiveFile::create_at(link);
        copy.copy_from(in, fs::file_size(index_path_));
        copy.close();
    }
    support::files::atomic_replace(link, previous_path);
    _secure_file(previous_path);
}

void LocalVault::_replace_index_file(std::string_view nonce, std::string_view sealed,
                                     bool keep_previous) const {
    // Written beside index.enc and renamed over it, so index.enc is always whole and valid.
    support::files::ExclusiveFile temp =
        support::files::ExclusiveFile::create(vault_dir_, "qvix-index-", ".enc");
    support::files::TempFileGuard guard(temp.path());
    temp.write(nonce);
    temp.write(sealed);
    temp.close();
    _secure_file(temp.path());
    // Only once the new index is whole on disk does the current one become the previous.
    if (keep_previous)
        _keep_current_as_previous();
    support::files::atomic_replace(temp.path(), index_path_);
    guard.release();
    _secure_file(index_path_);
}

void LocalVault::_save_index(const VaultIndex& index) const {
    // Compact, UTF-8 as is, keys in insertion order, no trailing newline.
    std::string plaintext = index.serialize();
    const std::string nonce = support::crypto::random_bytes(support::crypto::GCM_NONCE_SIZE);
    const std::string sealed = support::crypto::aes256_gcm_seal(key_, nonce, plaintext);
    support::crypto::wipe(plaintext);
    // The current index becomes the previous generation only when it authenticated: after a
    // fall-back, index.enc.prev is the generation to keep.
    _replace_index_file(nonce, sealed, current_index_authenticated_ && fs::exists(index_path_));
    current_index_authenticated_ = true;
}

fs::path LocalVault::_random_object_path() const {
    const std::string name = support::crypto::random_hex(OBJECT_NAME_BYTES);
    const fs::path first_level = objects_dir_ / name.substr(0, 2);
    const fs::path second_level = first_level / name.substr(2, 2);
    // Never with parents: when the objects folder has vanished, this fails instead of making
    // it again elsewhere.
    fs::create_directory(first_level);
    fs::create_directory(second_level);
    _secure_dir(second_level);
    return _ensure_inside_storage(second_level / (name + ".bin"));
}

std::optional<Json> LocalVault::_descriptor_for(const VaultIndex& index,
                                                const std::string& blob_id) {
    return index.descriptor(blob_id);
}

void LocalVault::_remove_paths(const std::vector<std::string>& relative_paths) const {
    for (const std::string& relative : relative_paths) {
        const fs::path target = _ensure_inside_storage(storage_root_ / relative);
        std::error_code ignored;
        fs::remove(target, ignored);
        // Prune the fan-out folders that this removal emptied. Only folders strictly below the
        // objects folder are candidates, whatever path the index names.
        fs::path dir = target.parent_path();
        while (lies_strictly_below(dir, objects_dir_) && fs::exists(dir, ignored)) {
            std::error_code error;
            if (!fs::remove(dir, error) || error)
                break;
            dir = dir.parent_path();
        }
    }
}

bool LocalVault::_move_into_vault(const fs::path& source, const fs::path& target) {
    std::error_code rename_error;
    fs::rename(source, target, rename_error);
    const bool renamed = !rename_error;
    if (!renamed) {
        // Another file system (the system temporary directory often is one): copy, then
        // delete the source.
        support::files::TempFileGuard partial(target);
        fs::copy_file(source, target);
        fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
        fs::last_write_time(target, fs::last_write_time(source));
        partial.release();
        std::error_code remove_error;
        fs::remove(source, remove_error);
        if (remove_error && remove_error != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("cannot remove file", source, remove_error);
        }
    }
    _secure_file(target);
    return renamed;
}

fs::path LocalVault::_verify_descriptor_path(const Json& descriptor,
                                             const std::string& relative_path) const {
    const fs::path object = _ensure_inside_storage(storage_root_ / relative_path);
    if (!fs::exists(object))
        fail("Objet coffre introuvable: " + object.string());
    std::string expected;
    const Json* checksums = support::member(descriptor, "checksums");
    if (checksums != nullptr && checksums->is_object()) {
        expected = support::trim(support::as_text(support::member(*checksums, relative_path)));
    }
    if (!expected.empty()) {
        const std::string actual = _sha256_file(object);
        if (!support::crypto::equal_constant_time(actual, expected)) {
            fail("Empreinte coffre invalide: le blob local a été modifié.");
        }
    }
    return object;
}

std::string LocalVault::_relative_to_storage(const fs::path& absolute) const {
    return absolute.lexically_relative(storage_root_).make_preferred().string();
}

std::uint64_t LocalVault::segment_size_bytes_for(long long segment_size_mb) {
    return static_cast<std::uint64_t>(std::max(MIN_SEGMENT_SIZE_MB, segment_size_mb)) * MIB;
}

StoredBlob LocalVault::store_blob(const std::string& blob_id, const fs::path& temp_file,
                                  bool segment, const std::optional<TempFileDigests>& known) {
    VaultIndex index = _load_index();
    std::vector<std::string> previous_paths;
    if (const std::optional<Json> previous = _descriptor_for(index, blob_id))
        previous_paths = paths_of(*previous);

    const std::uint64_t size = fs::file_size(temp_file);
    Json paths = Json::array();
    Json checksums = Json::object();
    // Objects of this store, removed again when the store fails before its index is saved:
    // no index entry would ever name them.
    std::vector<std::string> written;
    bool committed = false;
    struct CleanupOnFailure {
        const LocalVault& vault;
        std::vector<std::string>& written;
        bool& committed;
        ~CleanupOnFailure() {
            if (committed || written.empty())
                return;
            try {
                vault._remove_paths(written);
            } catch (...) {  // the store's own failure is the one to report
            }
        }
    } cleanup{*this, written, committed};

    auto record = [&](const fs::path& object, const std::string& sha256) {
        const std::string relative = _relative_to_storage(object);
        paths.push_back(relative);
        checksums[relative] = sha256;
    };

    if (!segment) {
        const fs::path object = _random_object_path();
        written.push_back(_relative_to_storage(object));
        const bool renamed = _move_into_vault(temp_file, object);
        // A renamed file is the very file the caller hashed; a copy is hashed as it now lies.
        record(object, renamed && known ? known->whole : _sha256_file(object));
    } else if (known && known->segment_size_bytes == segment_size_bytes_ &&
               known->segments.size() == (size + segment_size_bytes_ - 1) / segment_size_bytes_) {
        // The caller hashed each segment's bytes while writing the file: the kernel copies
        // them into their objects and nothing is read back.
        support::files::InputFile in(temp_file);
        std::uint64_t left = size;
        for (const std::string& digest : known->segments) {
            const fs::path object = _random_object_path();
            support::files::ExclusiveFile out = support::files::ExclusiveFile::create_at(object);
            written.push_back(_relative_to_storage(object));
            const std::uint64_t length = std::min(left, segment_size_bytes_);
            out.copy_from(in, length);
            left -= length;
            out.close();
            _secure_file(object);
            record(object, digest);
        }
        remove_consumed_file(temp_file);
    } else {
        support::files::InputFile in(temp_file);
        std::vector<char> buffer(support::crypto::FILE_CHUNK_SIZE);
        for (;;) {
            // A segment is streamed in 1 MiB pieces and hashed as it is written; its object
            // is created only once the segment is known to hold at least one byte.
            std::size_t got =
                in.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                           buffer.size(), segment_size_bytes_)));
            if (got == 0)
                break;
            const fs::path object = _random_object_path();
            support::files::ExclusiveFile out = support::files::ExclusiveFile::create_at(object);
            written.push_back(_relative_to_storage(object));
            support::crypto::Sha256Hasher hasher;
            std::uint64_t segment_written = 0;
            while (got > 0) {
                out.write(buffer.data(), got);
                hasher.update(buffer.data(), got);
                segment_written += got;
                const std::uint64_t left = segment_size_bytes_ - segment_written;
                if (left == 0)
                    break;
                got =
                    in.read(buffer.data(),
                            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
            }
            out.close();
            _secure_file(object);
            record(object, hasher.finish_hex());
        }
        remove_consumed_file(temp_file);
    }

    const std::size_t count = paths.size();
    Json descriptor = Json::object();
    descriptor["mode"] = segment ? MODE_SEGMENTED : MODE_SINGLE;
    descriptor["paths"] = std::move(paths);
    descriptor["checksums"] = std::move(checksums);
    descriptor["size_bytes"] = size;
    index.put(blob_id, descriptor);

    _save_index(index);
    committed = true;
    // Replaced objects go only once the new index no longer names them.
    if (!previous_paths.empty())
        _remove_paths(previous_paths);

    StoredBlob result;
    result.reference = "vault://" + blob_id;
    result.size_bytes = size;
    result.message = segment ? "Blob chiffré segmenté en " + std::to_string(count) +
                                   " bloc(s) dans le coffre local."
                             : "Blob chiffré stocké dans le coffre local.";
    return result;
}

bool LocalVault::has_blob(const std::string& blob_id) {
    return _descriptor_for(_load_index(), blob_id).has_value();
}

VaultIndex::Totals LocalVault::totals() {
    return _load_index().totals();
}

VerifiedBlob LocalVault::verified_objects(const std::string& blob_id) {
    const std::optional<Json> descriptor = _descriptor_for(_load_index(), blob_id);
    if (!descriptor || descriptor->empty()) {
        fail("Blob introuvable dans le coffre: " + blob_id);
    }
    const std::vector<std::string> paths = paths_of(*descriptor);
    if (paths.empty())
        fail("Entrée coffre invalide: aucun chemin physique.");

    VerifiedBlob blob;
    if (support::as_text(support::member(*descriptor, "mode")) == MODE_SINGLE) {
        blob.objects.push_back(_verify_descriptor_path(*descriptor, paths.front()));
        return blob;
    }
    blob.segmented = true;
    for (const std::string& relative : paths)
        blob.objects.push_back(_verify_descriptor_path(*descriptor, relative));
    return blob;
}

MaterializedBlob LocalVault::materialize_blob(const std::string& blob_id) {
    const VerifiedBlob blob = verified_objects(blob_id);
    if (!blob.segmented) {
        // Read in place by the caller, never deleted by it.
        return MaterializedBlob{blob.objects.front(), false};
    }

    support::files::ExclusiveFile assembled =
        support::files::ExclusiveFile::create(fs::temp_directory_path(), "qvix-vault-", ".blob");
    support::files::TempFileGuard guard(assembled.path());
    _secure_file(assembled.path());
    std::vector<char> buffer(support::crypto::FILE_CHUNK_SIZE);
    for (const fs::path& object : blob.objects)
        append_file(assembled, object, buffer);
    assembled.close();
    guard.release();
    return MaterializedBlob{assembled.path(), true};
}

std::string LocalVault::delete_blob(const std::string& blob_id) {
    VaultIndex index = _load_index();
    const std::optional<Json> descriptor = _descriptor_for(index, blob_id);
    if (!descriptor || descriptor->empty()) {
        fail("Blob introuvable dans le coffre: " + blob_id);
    }
    _remove_paths(paths_of(*descriptor));
    index.erase(blob_id);
    _save_index(index);
    return "Blob supprimé depuis le coffre local.";
}

}  // namespace vault
