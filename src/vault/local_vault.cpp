#include "vault/local_vault.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "vault/index_carry_over.hpp"
#include "vault/vault_identity.hpp"

namespace vault {
namespace fs = std::filesystem;
using support::Json;

namespace {

constexpr std::uint64_t MIB = 1048576;
constexpr long long MIN_SEGMENT_SIZE_MB = 4;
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
      index_path_(vault_dir_ / VAULT_INDEX_DB_FILENAME) {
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
      index_(std::move(other.index_)),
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
        index_ = std::move(other.index_);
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
            if (dir == vault_dir_ && !fs::exists(vault_dir_ / VAULT_ID_FILENAME, error)) {
                // No id yet: a writer of the id killed before its rename may have left its
                // temporary file.
                sweep_vault_id_leftovers(vault_dir_);
            }
            continue;
        }
        if (dir == vault_dir_ && folders == VaultFolders::existing) {
            fail("Aucun coffre dans le répertoire de stockage " + storage_root_.string() + ".");
        }
        if (fs::create_directory(dir)) {
            _secure_dir(dir);
            // A new vault carries its identity from the start.
            if (dir == vault_dir_) {
                ensure_vault_id(vault_dir_);
            }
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

SealedIndex* LocalVault::_index(bool create) {
    if (!index_) {
        std::optional<SealedIndex> opened =
            open_vault_index(vault_dir_, key_, on_fallback_, create);
        if (!opened)
            return nullptr;
        index_ = std::make_unique<SealedIndex>(std::move(*opened));
    }
    return index_.get();
}

fs::path LocalVault::_random_object_path() const {
    const std::string name = support::crypto::random_hex(OBJECT_NAME_BYTES);
    const fs::path first_level = objects_dir_ / name.substr(0, 2);
    const fs::path second_level = first_level / name.substr(2, 2);
    // Never with parents: when the objects folder has vanished, this fails instead of making
    // it again elsewhere.
    // A folder made here is flushed into its parent, so that an object whose own folder is
    // flushed cannot be lost with a folder above it.
    if (fs::create_directory(first_level))
        support::files::sync_folder(objects_dir_);
    if (fs::create_directory(second_level))
        support::files::sync_folder(first_level);
    _secure_dir(second_level);
    return _ensure_inside_storage(second_level / (name + ".bin"));
}

std::optional<Json> LocalVault::_descriptor_for(const std::string& blob_id) {
    SealedIndex* index = _index(false);
    if (index == nullptr)
        return std::nullopt;
    return index->find(blob_id);
}

bool LocalVault::_remove_object(const std::string& relative_path) const {
    const fs::path target = _ensure_inside_storage(_absolute_object(relative_path));
    std::error_code error;
    fs::remove(target, error);
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found)
        return false;  // still there (or unknown): its log entry stays
    // The removal reaches the disk before the caller drops the entry that names the object.
    support::files::sync_folder(target.parent_path());
    // Prune the fan-out folders that this removal emptied. Only folders strictly below the
    // objects folder are candidates, whatever path the index names.
    fs::path dir = target.parent_path();
    while (lies_strictly_below(dir, objects_dir_) && fs::exists(dir, error)) {
        std::error_code prune_error;
        if (!fs::remove(dir, prune_error) || prune_error)
            break;
        dir = dir.parent_path();
    }
    return true;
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

std::pair<fs::path, std::string> LocalVault::_recorded_object(
    const Json& descriptor, const std::string& relative_path) const {
    const fs::path object = _ensure_inside_storage(_absolute_object(relative_path));
    if (!fs::exists(object))
        fail("Objet coffre introuvable: " + object.string());
    std::string expected;
    const Json* checksums = support::member(descriptor, "checksums");
    if (checksums != nullptr && checksums->is_object()) {
        expected = support::trim(support::as_text(support::member(*checksums, relative_path)));
    }
    return {object, expected};
}

fs::path LocalVault::_verify_descriptor_path(const Json& descriptor,
                                             const std::string& relative_path) const {
    const auto [object, expected] = _recorded_object(descriptor, relative_path);
    if (!expected.empty()) {
        const std::string actual = _sha256_file(object);
        if (!support::crypto::equal_constant_time(actual, expected)) {
            fail(std::string(VAULT_INTEGRITY_MESSAGE));
        }
    }
    return object;
}

fs::path LocalVault::_absolute_object(const std::string& relative_path) const {
    // The index's "/" read as the system's own separator, so paths are shown the system's way.
    return storage_root_ / fs::path(relative_path).make_preferred();
}

// The index names objects with "/" on every system, so that a vault reads the same anywhere.
std::string LocalVault::_relative_to_storage(const fs::path& absolute) const {
    return absolute.lexically_relative(storage_root_).generic_string();
}

std::uint64_t LocalVault::segment_size_bytes_for(long long segment_size_mb) {
    return static_cast<std::uint64_t>(std::max(MIN_SEGMENT_SIZE_MB, segment_size_mb)) * MIB;
}

StoredBlob LocalVault::_store_objects(
    const std::string& blob_id, std::uint64_t size, bool segment, std::size_t object_count,
    const std::function<void(const std::vector<fs::path>& objects, const RecordObject& record)>&
        place_objects) {
    // Index failures (another key, a damaged record for this blob) end the store before
    // anything is written.
    SealedIndex& index = *_index(true);
    // What a killed or failed earlier store or delete left is finished first.
    finish_object_log();
    std::vector<std::string> previous_paths;
    if (const std::optional<Json> previous = index.find(blob_id))
        previous_paths = paths_of(*previous);

    std::vector<fs::path> objects;
    std::vector<std::string> relative_paths;
    for (std::size_t i = 0; i < object_count; ++i) {
        objects.push_back(_random_object_path());
        relative_paths.push_back(_relative_to_storage(objects.back()));
    }
    // Committed before the first object appears in objects/: from here to the record's
    // commit, a kill leaves objects that the log names and the next store removes.
    const std::vector<LoggedObject> logged = index.log_objects_to_place(blob_id, relative_paths);

    Json paths = Json::array();
    Json checksums = Json::object();
    std::vector<LoggedObject> unlinks;
    std::optional<std::string> refusal;
    try {
        _reach(ObjectLogStep::objects_logged, logged.size());
        std::size_t placed = 0;
        place_objects(objects, [&](const fs::path& object, const std::string& sha256) {
            const std::string relative = _relative_to_storage(object);
            paths.push_back(relative);
            checksums[relative] = sha256;
            _reach(ObjectLogStep::object_placed, ++placed);
        });
        if (paths.size() != objects.size())
            throw std::logic_error("a store placed another number of objects than it logged");
        Json descriptor = Json::object();
        descriptor["mode"] = segment ? MODE_SEGMENTED : MODE_SINGLE;
        descriptor["paths"] = std::move(paths);
        descriptor["checksums"] = std::move(checksums);
        descriptor["size_bytes"] = size;
        // The record, its objects' entries dropped and the replaced objects logged to unlink,
        // in one transaction.
        unlinks = index.put(blob_id, descriptor, logged, previous_paths);
        _reach(ObjectLogStep::store_committed, unlinks.size());
        // Replaced objects go only once the committed record no longer names them.
        refusal = _unlink_logged(index, unlinks);
    } catch (...) {
        // Before the commit nothing names this store's objects, after it the replaced ones:
        // the log removes them.
        _finish_object_log_quietly();
        throw;
    }
    if (refusal)
        fail(*refusal);

    StoredBlob result;
    result.reference = "vault://" + blob_id;
    result.size_bytes = size;
    result.message = segment ? "Blob chiffré segmenté en " + std::to_string(object_count) +
                                   " bloc(s) dans le coffre local."
                             : "Blob chiffré stocké dans le coffre local.";
    return result;
}

StoredBlob LocalVault::store_blob(const std::string& blob_id, const fs::path& temp_file,
                                  bool segment, const std::optional<TempFileDigests>& known) {
    const std::uint64_t size = fs::file_size(temp_file);
    // A segmented blob has one object per piece of the segment size (none when empty).
    const std::size_t count =
        segment ? static_cast<std::size_t>((size + segment_size_bytes_ - 1) / segment_size_bytes_)
                : 1;
    return _store_objects(
        blob_id, size, segment, count,
        [&](const std::vector<fs::path>& objects, const RecordObject& record) {
            if (!segment) {
                const fs::path& object = objects.front();
                const bool renamed = _move_into_vault(temp_file, object);
                // A renamed file is the very file the caller hashed; a copy is hashed as it now
                // lies.
                record(object, renamed && known ? known->whole : _sha256_file(object));
            } else if (known && known->segment_size_bytes == segment_size_bytes_ &&
                       known->segments.size() == objects.size()) {
                // The caller hashed each segment's bytes while writing the file: the kernel copies
                // them into their objects and nothing is read back.
                support::files::InputFile in(temp_file);
                std::uint64_t left = size;
                for (std::size_t i = 0; i < objects.size(); ++i) {
                    support::files::ExclusiveFile out =
                        support::files::ExclusiveFile::create_at(objects[i]);
                    const std::uint64_t length = std::min(left, segment_size_bytes_);
                    out.copy_from(in, length);
                    left -= length;
                    out.close();
                    _secure_file(objects[i]);
                    record(objects[i], known->segments[i]);
                }
                remove_consumed_file(temp_file);
            } else {
                support::files::InputFile in(temp_file);
                std::vector<char> buffer(support::crypto::FILE_CHUNK_SIZE);
                for (const fs::path& object : objects) {
                    // A segment is streamed in 1 MiB pieces and hashed as it is written.
                    support::files::ExclusiveFile out =
                        support::files::ExclusiveFile::create_at(object);
                    support::crypto::Sha256Hasher hasher;
                    std::uint64_t segment_written = 0;
                    while (segment_written < segment_size_bytes_) {
                        const std::size_t got =
                            in.read(buffer.data(),
                                    static_cast<std::size_t>(std::min<std::uint64_t>(
                                        buffer.size(), segment_size_bytes_ - segment_written)));
                        if (got == 0)
                            break;
                        out.write(buffer.data(), got);
                        hasher.update(buffer.data(), got);
                        segment_written += got;
                    }
                    out.close();
                    if (segment_written == 0)
                        throw std::runtime_error("blob file shorter than its size: " +
                                                 temp_file.string());
                    _secure_file(object);
                    record(object, hasher.finish_hex());
                }
                remove_consumed_file(temp_file);
            }
        });
}

SegmentWriter LocalVault::receive_blob() {
    // One store at a time: any staging file still here was left by a process that died.
    SegmentWriter::sweep_stale(vault_dir_);
    return SegmentWriter(vault_dir_, segment_size_bytes_);
}

StoredBlob LocalVault::store_received(const std::string& blob_id, SegmentWriter& received) {
    if (!received.sealed())
        throw std::logic_error("received blob not sealed");
    const std::vector<SegmentWriter::Piece>& pieces = received.pieces();
    return _store_objects(blob_id, received.size_bytes(), received.segmented(), pieces.size(),
                          [&](const std::vector<fs::path>& objects, const RecordObject& record) {
                              for (std::size_t i = 0; i < pieces.size(); ++i) {
                                  // The piece is already on stable storage; the rename and the
                                  // object's folder are flushed too, so the index never names an
                                  // object a crash could lose.
                                  support::files::atomic_replace(pieces[i].path, objects[i]);
                                  _secure_file(objects[i]);
                                  record(objects[i], pieces[i].sha256);
                              }
                          });
}

bool LocalVault::has_blob(const std::string& blob_id) {
    return _descriptor_for(blob_id).has_value();
}

BlobTotals LocalVault::totals() {
    SealedIndex* index = _index(false);
    return index == nullptr ? BlobTotals{} : index->totals();
}

std::pair<Json, std::vector<std::string>> LocalVault::_descriptor_and_paths(
    const std::string& blob_id) {
    std::optional<Json> descriptor = _descriptor_for(blob_id);
    if (!descriptor || descriptor->empty()) {
        fail("Blob introuvable dans le coffre: " + blob_id);
    }
    // Found modified or missing by the background audit: the read fails at once, as it would
    // once it reached the object.
    if (SealedIndex* index = _index(false)) {
        if (const std::optional<std::string> finding = index->audit_finding(blob_id))
            fail(*finding);
    }
    std::vector<std::string> paths = _paths_to_read(*descriptor);
    return {std::move(*descriptor), std::move(paths)};
}

std::vector<std::string> LocalVault::_paths_to_read(const Json& descriptor) {
    std::vector<std::string> paths = paths_of(descriptor);
    if (paths.empty())
        fail("Entrée coffre invalide: aucun chemin physique.");
    // A single blob is its first object, whatever else the record lists.
    if (support::as_text(support::member(descriptor, "mode")) == MODE_SINGLE)
        paths.resize(1);
    return paths;
}

std::uint64_t LocalVault::named_objects() {
    SealedIndex* index = _index(false);
    return index == nullptr ? 0 : index->named_objects();
}

RecordedBlob LocalVault::recorded_objects_of(const Json& descriptor) const {
    RecordedBlob blob;
    blob.segmented = support::as_text(support::member(descriptor, "mode")) != MODE_SINGLE;
    for (const std::string& relative : _paths_to_read(descriptor)) {
        auto [object, sha256] = _recorded_object(descriptor, relative);
        blob.objects.push_back(std::move(object));
        blob.sha256.push_back(std::move(sha256));
    }
    return blob;
}

VerifiedBlob LocalVault::verified_objects(const std::string& blob_id) {
    const auto [descriptor, paths] = _descriptor_and_paths(blob_id);
    VerifiedBlob blob;
    blob.segmented = support::as_text(support::member(descriptor, "mode")) != MODE_SINGLE;
    for (const std::string& relative : paths)
        blob.objects.push_back(_verify_descriptor_path(descriptor, relative));
    return blob;
}

RecordedBlob LocalVault::recorded_objects(const std::string& blob_id) {
    const auto [descriptor, paths] = _descriptor_and_paths(blob_id);
    return recorded_objects_of(descriptor);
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
    const std::optional<Json> descriptor = _descriptor_for(blob_id);
    if (!descriptor || descriptor->empty()) {
        fail("Blob introuvable dans le coffre: " + blob_id);
    }
    SealedIndex& index = *_index(false);
    // What a killed or failed earlier store or delete left is finished first.
    finish_object_log();
    // The record's removal first, made durable by its commit, then the objects. In the other
    // order a power cut could keep the record while the removals had reached the disk: a blob
    // the platform still counts on would read as "Objet coffre introuvable", a false integrity
    // incident. The same transaction logs the objects to unlink, so that a cut between the
    // two leaves them named by the log, which the next store or delete finishes.
    const std::optional<std::vector<LoggedObject>> unlinks =
        index.erase(blob_id, paths_of(*descriptor));
    if (!unlinks)
        fail("Blob introuvable dans le coffre: " + blob_id);
    std::optional<std::string> refusal;
    try {
        _reach(ObjectLogStep::delete_committed, unlinks->size());
        refusal = _unlink_logged(index, *unlinks);
    } catch (...) {
        _finish_object_log_quietly();
        throw;
    }
    if (refusal)
        fail(*refusal);
    return "Blob supprimé depuis le coffre local.";
}

}  // namespace vault
