// The three blob tasks (store, delete, return), the vault and legacy-layout operations under
// them, and the completion report every handler sends. See blob_handlers.hpp.
#include "agent/blob_handlers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "machine/snapshot.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/activity_counters.hpp"
#include "storage/blob_allowance.hpp"
#include "storage/confined_files.hpp"
#include "storage/storage_root.hpp"
#include "storage/vault_index_alert.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace fs = std::filesystem;

namespace {

using support::as_text;
using support::is_empty;
using support::member;

constexpr std::string_view kSegmentedManifestFormat = "segmented_blob_v1";
constexpr std::string_view kManifestSuffix = ".manifest.json";
constexpr std::size_t kChunkBytes = 1048576;
constexpr std::uint64_t kMebibyte = 1048576;
// A legacy manifest lists a few segment paths; a ".json" file larger than this is a plain
// blob that happens to carry that name, and is never read into memory.
constexpr std::uintmax_t kLargestManifestBytes = 16 * 1024 * 1024;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The id of a vault reference, or nullopt when `location` is a legacy path ("vault://" with
// nothing after it is one).
std::optional<std::string> vault_reference_id(const std::string& location) {
    if (!starts_with(location, VAULT_REFERENCE_PREFIX)) {
        return std::nullopt;
    }
    std::string id =
        support::trim(std::string_view(location).substr(VAULT_REFERENCE_PREFIX.size()));
    if (id.empty()) {
        return std::nullopt;
    }
    return id;
}

// A platform's UTF-8 location as a path (the conversion keeps that true on Windows too).
fs::path path_of_text(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Code points of a UTF-8 text, each as its own byte sequence (an invalid byte alone).
std::vector<std::string> characters_of(std::string_view text) {
    std::vector<std::string> characters;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
        length = std::min(length, text.size() - pos);
        characters.emplace_back(text.substr(pos, length));
        pos += length;
    }
    return characters;
}

std::string snapshot_mac(const Json& snapshot) {
    return as_text(member(snapshot, "adresse_mac"));
}

// Is `path` (resolved) the folder `dir` (resolved) or inside it?
bool is_within(const fs::path& path, const fs::path& dir) {
    auto [dir_end, path_it] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return dir_end == dir.end();
}

// The manifest's JSON, or nullopt for a file too large to be one. A missing or unreadable
// file fails with the file system's error; text that is not UTF-8 JSON with the parser's.
std::optional<Json> read_small_json(const fs::path& path) {
    const std::uintmax_t size = fs::file_size(path);
    if (size > kLargestManifestBytes) {
        return std::nullopt;
    }
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        throw fs::filesystem_error("cannot open file", path,
                                   std::make_error_code(std::errc::io_error));
    }
    // Read whole, never more than the size checked above; the parse then takes time linear in
    // that size, whatever the text's shape.
    std::string text(static_cast<std::size_t>(size), '\0');
    input.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(input.gcount()));
    return support::parse_json(text);
}

bool is_segmented_manifest(const Json& manifest) {
    const Json* format = member(manifest, "format");
    return format != nullptr && format->is_string() &&
           format->get<std::string>() == kSegmentedManifestFormat;
}

// The manifest's segment paths as components below the storage root, all checked before any
// is used.
std::vector<std::vector<std::string>> manifest_segments(const fs::path& root,
                                                        const Json& manifest) {
    std::vector<std::vector<std::string>> segments;
    const Json* listed = member(manifest, "segments");
    if (listed == nullptr || listed->is_null()) {
        return segments;
    }
    if (!listed->is_array()) {
        throw std::runtime_error(
            "Manifeste segmenté invalide: la liste des segments est attendue.");
    }
    for (const Json& entry : *listed) {
        segments.push_back(confined::components_below(root, path_of_text(as_text(entry))));
    }
    return segments;
}

// Appends the file's content to `out` in 1 MiB pieces.
void append_file(support::files::ExclusiveFile& out, confined::ConfinedFile& source) {
    std::string buffer(kChunkBytes, '\0');
    for (;;) {
        const std::size_t got = source.read(buffer.data(), buffer.size());
        if (got > 0) {
            out.write(buffer.data(), got);
        }
        if (got < buffer.size()) {
            break;
        }
    }
}

// The legacy file that `components` name, open; a missing one fails with the file system's
// error.
confined::ConfinedFile open_existing(const fs::path& root,
                                     const std::vector<std::string>& components) {
    std::optional<confined::ConfinedFile> file = confined::ConfinedFile::open(root, components);
    if (!file) {
        throw fs::filesystem_error("cannot open file", confined::joined(root, components),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return std::move(*file);
}

// The bytes the manifest's segments add up to, a segment listed twice counted twice (saturating
// at the largest count). Each segment is opened for its size and closed again; a missing one
// fails with the file system's error.
std::uint64_t assembled_size(const fs::path& root,
                             const std::vector<std::vector<std::string>>& segments) {
    std::uint64_t total = 0;
    for (const std::vector<std::string>& segment : segments) {
        const std::uint64_t size = open_existing(root, segment).size();
        total = size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + size;
    }
    return total;
}

// A legacy file handed over for upload, read through its descriptor.
BlobArtifact held_legacy_file(confined::ConfinedFile file, const std::string& name) {
    file.rewind();
    auto held = std::make_shared<confined::ConfinedFile>(std::move(file));
    BlobArtifact artifact{{held->reopen_path()}, name, false, nullptr};
    artifact.held_open = std::move(held);
    return artifact;
}

}  // namespace

// --- Free rules -------------------------------------------------------------------------------

fs::path _ensure_inside_storage_root(const fs::path& root, const fs::path& target) {
    const fs::path resolved_root = fs::weakly_canonical(fs::absolute(root));
    const fs::path resolved = fs::weakly_canonical(fs::absolute(target));
    if (!is_within(resolved, resolved_root)) {
        throw std::runtime_error(std::string(OUTSIDE_STORAGE_ROOT_MESSAGE));
    }
    return resolved;
}

std::string task_endpoint(const Json& task_id, std::string_view action) {
    const bool positive = task_id.is_number_unsigned()
                              ? task_id.get<std::uint64_t>() > 0
                              : task_id.is_number_integer() && task_id.get<long long>() > 0;
    if (!positive) {
        throw std::runtime_error("Identifiant de tâche invalide.");
    }
    return fmt::format("/api/servers/tasks/{}/{}", as_text(task_id), action);
}

std::string task_blob_id(const Json& task) {
    const Json* value = member(task, "identifiant_blob");
    if (is_empty(value)) {
        throw std::runtime_error("Identifiant de blob absent de la tâche.");
    }
    if (!value->is_string()) {
        throw std::runtime_error("Identifiant de blob invalide.");
    }
    std::string id = value->get<std::string>();
    for (char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            throw std::runtime_error("Identifiant de blob invalide.");
        }
    }
    return id;
}

std::string file_name_safe_prefix(std::string_view blob_id, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    for (const std::string& character : characters_of(blob_id)) {
        if (taken++ == count) {
            break;
        }
        const char c = character[0];
        const bool safe =
            character.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '-' || c == '_');
        out.push_back(safe ? c : '_');
    }
    return out;
}

// --- Vault and legacy layout ------------------------------------------------------------------

bool TunnelClient::holds_vault_key() const {
    std::string key = vault_key_b64.get();
    const bool held = !support::trim(key).empty();
    support::crypto::wipe(key);
    return held;
}

vault::LocalVault TunnelClient::_vault(const Json& config, bool create_if_missing) const {
    std::string key = vault_key_b64.get();
    struct Wipe {
        std::string& key;
        ~Wipe() { support::crypto::wipe(key); }
    } wipe{key};
    if (support::trim(key).empty()) {
        throw std::runtime_error(std::string(MISSING_VAULT_KEY_MESSAGE));
    }
    // The root in force, under the use rule: a root whose disk is missing fails here.
    const storage_roots::RootInUse root = storage_root_in_use(config);
    if (create_if_missing && !root.holds_vault) {
        storage_roots::check_vault_may_be_created(root.path);
    }
    vault::LocalVault opened(
        root.path, key, settings().SEGMENT_SIZE_MB,
        create_if_missing ? vault::VaultFolders::create_in_root : vault::VaultFolders::existing);
    // A fall-back to the previous generation of the index reaches the journal and the page.
    opened.on_index_fallback(report_vault_index_fallback);
    if (!root.holds_vault) {
        // A vault made just now: the use rule records its place and id before a first blob is
        // confirmed into it, so that a restart while its disk is away finds it missing.
        storage_root_in_use(config);
    }
    // From now on in this run, a root without its vault folder means a vanished disk.
    storage_roots::note_vault_held(configured_storage_root(config));
    return opened;
}

std::uint64_t TunnelClient::_vault_bytes_held(const Json& config) const {
    if (!storage_root_in_use(config).holds_vault) {
        return 0;  // no vault yet: it holds nothing, and no key is needed to know it
    }
    return _vault(config).totals().bytes;
}

std::string TunnelClient::_relative_blob_path(const std::string& zone,
                                              const std::string& blob_id) const {
    const std::vector<std::string> characters = characters_of(blob_id);
    const auto slice = [&characters](std::size_t from, std::size_t to) {
        std::string part;
        for (std::size_t i = from; i < std::min(to, characters.size()); ++i) {
            part += characters[i];
        }
        return part;
    };
    const std::string components[] = {zone, slice(0, 2), slice(2, 4), blob_id + ".blob"};
    std::string joined;
    for (const std::string& component : components) {
        if (component.empty()) {
            continue;
        }
        if (!joined.empty()) {
            joined.push_back(static_cast<char>(fs::path::preferred_separator));
        }
        joined += component;
    }
    return joined;
}

fs::path TunnelClient::_absolute_blob_path(const Json& config,
                                           const std::string& legacy_path) const {
    // Checked below the root, never created: the node only reads and deletes legacy files.
    const fs::path root = _storage_root(config);
    return confined::joined(root, confined::components_below(root, path_of_text(legacy_path)));
}

bool TunnelClient::_should_segment_blob(std::uint64_t size_bytes) const {
    const long long threshold_mb = std::max<long long>(8, settings().SEGMENTATION_THRESHOLD_MB);
    if (static_cast<std::uint64_t>(threshold_mb) >
        std::numeric_limits<std::uint64_t>::max() / kMebibyte) {
        return false;
    }
    return size_bytes >= static_cast<std::uint64_t>(threshold_mb) * kMebibyte;
}

vault::StoredBlob TunnelClient::_store_blob_artifacts(
    const Json& config, const std::string&, const std::string& blob_id, const fs::path& temp_file,
    const std::optional<vault::TempFileDigests>& known) {
    vault::LocalVault opened = _vault(config, true);
    const bool segment = _should_segment_blob(fs::file_size(temp_file));
    return opened.store_blob(blob_id, temp_file, segment, known);
}

BlobArtifact TunnelClient::_assemble_blob_artifact(const Json& config,
                                                   const std::string& location) {
    if (const auto id = vault_reference_id(location)) {
        // The objects are verified as the upload reads them (each read once, its last bytes
        // sent only once its digest matched), in place: no assembled copy to write, read back
        // and find room for. Segments keep the upload name such a copy has.
        vault::RecordedBlob blob = _vault(config).recorded_objects(*id);
        std::string name = blob.segmented
                               ? "qvix-vault-" + support::crypto::random_hex(16) + ".blob"
                               : blob.objects.front().filename().string();
        return {std::move(blob.objects), std::move(name), false, nullptr, std::move(blob.sha256)};
    }
    const fs::path root = _storage_root(config);
    const std::vector<std::string> components =
        confined::components_below(root, path_of_text(location));
    const std::string& name = components.back();
    std::optional<confined::ConfinedFile> file = confined::ConfinedFile::open(root, components);
    if (!file) {
        // A missing file is reported by the caller as a missing blob.
        return {{confined::joined(root, components)}, name, false, nullptr};
    }
    if (!ends_with(name, ".json")) {
        return held_legacy_file(std::move(*file), name);
    }
    const std::optional<Json> manifest = read_small_json(file->reopen_path());
    if (!manifest || !is_segmented_manifest(*manifest)) {
        return held_legacy_file(std::move(*file), name);
    }

    const std::vector<std::vector<std::string>> segments = manifest_segments(root, *manifest);
    // A manifest may list one segment many times: the copy it would make is bounded before
    // anything is written.
    const fs::path temp_dir = fs::temp_directory_path();
    const std::uint64_t bound = measure_legacy_assembly_bound(config, temp_dir);
    const std::uint64_t total = assembled_size(root, segments);
    if (total > bound) {
        throw std::runtime_error(legacy_manifest_too_large_message(total, bound));
    }
    // The guard is declared first so that the file is closed before it is removed.
    std::optional<support::files::TempFileGuard> guard;
    auto assembled = support::files::ExclusiveFile::create(temp_dir, "qvix-blob-", ".blob");
    guard.emplace(assembled.path());
    for (const std::vector<std::string>& segment : segments) {
        confined::ConfinedFile part = open_existing(root, segment);
        append_file(assembled, part);
    }
    assembled.close();
    support::files::secure_file(assembled.path());
    guard->release();
    return {{assembled.path()}, assembled.path().filename().string(), true, nullptr};
}

std::string TunnelClient::_delete_blob_artifacts(const Json& config, const std::string& location) {
    if (const auto id = vault_reference_id(location)) {
        return _vault(config).delete_blob(*id);
    }
    const fs::path root = _storage_root(config);
    const std::vector<std::string> components =
        confined::components_below(root, path_of_text(location));
    if (!ends_with(components.back(), ".json")) {
        confined::remove_file(root, components);
        return fmt::format("Blob supprimé depuis {}.", location);
    }

    // Everything is read and checked before anything is deleted.
    std::optional<confined::ConfinedFile> file = open_existing(root, components);
    const std::optional<Json> manifest = read_small_json(file->reopen_path());
    file.reset();
    if (manifest && is_segmented_manifest(*manifest)) {
        const std::vector<std::vector<std::string>> segments = manifest_segments(root, *manifest);
        for (const std::vector<std::string>& segment : segments) {
            confined::folders_on_the_way_exist(root, segment);
        }
        std::vector<std::string> folder = components;
        for (std::size_t at; (at = folder.back().find(kManifestSuffix)) != std::string::npos;) {
            folder.back().erase(at, kManifestSuffix.size());
        }
        if (folder.back().empty()) {
            folder.pop_back();  // "NAME" left nothing: the manifest's own folder
        }
        for (const std::vector<std::string>& segment : segments) {
            confined::remove_file(root, segment);
        }
        if (!folder.empty()) {
            // Succeeds only when the folder is empty; one that still holds files stays.
            confined::remove_empty_folder(root, folder);
        }
    }
    confined::remove_file(root, components);
    return fmt::format("Blob segmenté supprimé depuis {}.", location);
}

std::string TunnelClient::_task_relative_blob_path(const Json& task, const Json& snapshot) const {
    const Json* id_value = member(task, "identifiant_blob");
    if (!is_empty(id_value) && id_value->is_string()) {
        try {
            const std::string blob_id = task_blob_id(task);
            if (_vault(load_node_config()).has_blob(blob_id)) {
                return std::string(VAULT_REFERENCE_PREFIX) + blob_id;
            }
        } catch (const std::exception&) {
            // No key yet, an unreadable index: the task's own location decides.
        }
    }
    const Json* payload = member(task, "payload");
    const Json* given = payload != nullptr ? member(*payload, "chemin_relatif") : nullptr;
    std::string location = support::trim(as_text(given));
    if (!location.empty()) {
        return location;
    }
    return _relative_blob_path(as_text(member(snapshot, "zone_stockage")), task_blob_id(task));
}

void TunnelClient::_mark_task_complete(const Json& config, const Json& task_id,
                                       const Json& snapshot, const Json& fields) {
    const std::string path = task_endpoint(task_id, "complete");
    Json body = Json::object();
    const Json* mac = member(snapshot, "adresse_mac");
    body["adresse_mac"] = mac == nullptr ? Json(nullptr) : *mac;
    for (const auto& [key, value] : fields.items()) {
        body[key] = value;
    }
    RequestOptions options;
    options.json = std::move(body);
    const support::http::Response response = _request(config, "POST", path, options);
    support::http::raise_for_status(response, "POST");
}

// --- The three tasks --------------------------------------------------------------------------

std::string TunnelClient::_store_blob(const Json& config, const Json& snapshot, const Json& task) {
    const Json& task_id = task.at("id");
    const std::string blob_path = task_endpoint(task_id, "blob");
    const std::string blob_id = task_blob_id(task);
    // A root whose disk is missing fails the task before anything is downloaded.
    _storage_root(config);
    const Json* payload = member(task, "payload");
    const Json* checksum = payload != nullptr ? member(*payload, "checksum_blob_sha256") : nullptr;
    const std::string expected = support::trim(as_text(checksum));

    // What the owner's limit leaves once what the vault holds is counted, and what the storage
    // disk leaves room for, reserve kept. A blob announced larger is refused before anything
    // is fetched or written.
    const fs::path storage_root = _storage_root(config);
    const std::uint64_t allowance =
        measure_blob_allowance(config, storage_root, _vault_bytes_held(config));
    if (const std::optional<std::uint64_t> announced = announced_blob_size(task);
        announced && *announced > allowance) {
        throw std::runtime_error(announced_size_refused_message(*announced, allowance));
    }

    // The body goes straight into the vault's folder, cut at its segment size and hashed on
    // the way (the whole blob and each segment), so each byte is written once and never read
    // back. Nothing is visible in the vault until the blob is whole, its digest checked and
    // on stable storage; on any failure the writer removes what was received.
    vault::LocalVault opened = _vault(config, true);
    vault::SegmentWriter incoming = opened.receive_blob();
    RequestOptions options;
    options.params = {{"adresse_mac", snapshot_mac(snapshot)}};
    // A body that passes the allowance ends the transfer before its excess is written.
    options.sink = [&incoming, allowance](std::string_view piece) {
        if (piece.size() > allowance - incoming.size_bytes()) {
            throw std::runtime_error(download_too_large_message(allowance));
        }
        incoming.write(piece);
    };
    const support::http::Response response = _request(config, "GET", blob_path, options);
    support::http::raise_for_status(response, "GET");

    if (!expected.empty() && !support::crypto::equal_constant_time(incoming.digest(), expected)) {
        // The writer removes the received files on the way out; the index is never touched.
        throw std::runtime_error(std::string(CHECKSUM_MISMATCH_MESSAGE));
    }
    incoming.seal(_should_segment_blob(incoming.size_bytes()));
    const vault::StoredBlob stored = opened.store_received(blob_id, incoming);
    count_bytes_stored(stored.size_bytes);

    Json fields = Json::object();
    fields["chemin_relatif"] = stored.reference;
    fields["taille_octets"] = stored.size_bytes;
    fields["checksum_blob_sha256"] = checksum == nullptr ? Json(nullptr) : *checksum;
    fields["message"] = stored.message;
    _mark_task_complete(config, task_id, snapshot, fields);
    return fmt::format("Blob {} stocké dans {}.", blob_id, stored.reference);
}

std::string TunnelClient::_delete_blob(const Json& config, const Json& snapshot, const Json& task) {
    const Json& task_id = task.at("id");
    task_endpoint(task_id, "complete");  // an id that cannot be confirmed fails before any work
    const std::string location = _task_relative_blob_path(task, snapshot);
    const std::string message = _delete_blob_artifacts(config, location);

    Json fields = Json::object();
    fields["chemin_relatif"] = location;
    fields["message"] = message;
    _mark_task_complete(config, task_id, snapshot, fields);
    return message;
}

std::string TunnelClient::_return_blob(const Json& config, const Json& snapshot, const Json& task) {
    const Json& task_id = task.at("id");
    const std::string blob_path = task_endpoint(task_id, "blob");
    const std::string location = _task_relative_blob_path(task, snapshot);
    const BlobArtifact artifact = _assemble_blob_artifact(config, location);
    // A temporary copy goes away whatever happens next; a vault object or legacy file stays.
    std::optional<support::files::TempFileGuard> copy_guard;
    if (artifact.temporary) {
        copy_guard.emplace(artifact.files.front());
    }

    std::uintmax_t size = 0;
    for (const fs::path& file : artifact.files) {
        if (!fs::exists(file)) {
            throw std::runtime_error("Blob introuvable: " + fs::absolute(file).string());
        }
        size += fs::file_size(file);
    }

    RequestOptions options;
    options.params = {{"adresse_mac", snapshot_mac(snapshot)}};
    options.file =
        support::http::FilePart{"blob",          artifact.upload_name,
                                artifact.files,  "application/octet-stream",
                                artifact.sha256, std::string(vault::VAULT_INTEGRITY_MESSAGE)};
    const support::http::Response response = _request(config, "POST", blob_path, options);
    support::http::raise_for_status(response, "POST");
    copy_guard.reset();
    count_bytes_returned(size);

    Json fields = Json::object();
    fields["chemin_relatif"] = location;
    fields["taille_octets"] = size;
    fields["message"] = "Blob renvoyé vers l'API.";
    _mark_task_complete(config, task_id, snapshot, fields);
    return fmt::format("Blob renvoyé depuis {}.", location);
}

}  // namespace tunnel_client
