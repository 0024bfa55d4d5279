/*
 * Adds each sample to the rings in memory and, once a file is named and the vault key is usable,
 * rewrites the whole sealed file from them. record drives the sequence: add, derive the key, merge
 * the stored file until one attempt settles it, encode, write. record_lock_ is held through all of
 * it and also covers file_read_ and last_report_. lock_ is taken inside it, for short moments
 * around rings_ and file_, so a reader does not wait for the disk.
 */
#include "owner_insight/history_store.hpp"

#include <system_error>
#include <utility>

#include "node_state/journal.hpp"
#include "support/files.hpp"

namespace tunnel_client {

namespace fs = std::filesystem;
namespace crypto = support::crypto;

namespace {

// The largest file a history within its bounds makes (header, nonce, the fullest rings, tag),
// with room to spare; anything larger is not read whole.
constexpr std::size_t kMaxFileSize = 64 + crypto::GCM_NONCE_SIZE + crypto::GCM_TAG_SIZE + 16 +
                                     (FINE_CAPACITY + HOURLY_CAPACITY) * 10 * 8;

// The file's bytes, at most kMaxFileSize + 1 of them (enough to see it is too large).
std::string read_bounded(const fs::path& path) {
    support::files::InputFile in(path);
    std::string content;
    std::string piece(64 * 1024, '\0');
    // The size is tested before each piece, so the result can pass the limit by up to one 64 KiB
    // piece. load_file only needs to see that it is over.
    while (content.size() <= kMaxFileSize) {
        const std::size_t got = in.read(piece.data(), piece.size());
        content.append(piece.data(), got);
        if (got == 0) {
            break;
        }
    }
    return content;
}

// Makes the file's folder, owner-only; a folder that is a link is refused.
void prepare_folder(const fs::path& folder) {
    fs::create_directories(folder);
    // symlink_status looks at the link itself, where is_directory alone would follow it. The test
    // comes after creation so that a folder that already existed passes through it too; the throw
    // ends in write_file's catch as a journal line.
    if (fs::is_symlink(fs::symlink_status(folder)) || !fs::is_directory(folder)) {
        throw fs::filesystem_error("dossier d'historique refusé (lien ou fichier)", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    support::files::secure_dir(folder);
}

}  // namespace

std::optional<crypto::Aes256Key> history_key(const std::string& vault_key_b64) {
    // The decoded secret is wiped on both ways out, wrong length included; what leaves here is the
    // derived key, which record wipes in turn.
    std::optional<std::string> secret = crypto::base64_decode_strict(vault_key_b64);
    if (!secret || secret->size() != crypto::AES256_KEY_SIZE) {
        if (secret) {
            crypto::wipe(*secret);
        }
        return std::nullopt;
    }
    const crypto::Aes256Key key = crypto::derive_key(*secret, HISTORY_KEY_LABEL);
    crypto::wipe(*secret);
    return key;
}

std::string seal_history(const crypto::Aes256Key& key, std::string_view plaintext) {
    // Every write uses the same derived key, so each needs a fresh nonce: reusing one under
    // AES-GCM would break both secrecy and authentication.
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_SIZE);
    std::string bytes(HISTORY_FILE_MAGIC);
    bytes += nonce;
    bytes += crypto::aes256_gcm_seal(key, nonce, plaintext);
    return bytes;
}

std::optional<std::string> open_history(const crypto::Aes256Key& key, std::string_view file_bytes) {
    const std::size_t header = HISTORY_FILE_MAGIC.size() + crypto::GCM_NONCE_SIZE;
    // The length is checked first so that the substr calls below stay in range. With 8 bytes of
    // magic and a 12-byte nonce, the sealed part starts at offset 20.
    if (file_bytes.size() < header + crypto::GCM_TAG_SIZE ||
        file_bytes.substr(0, HISTORY_FILE_MAGIC.size()) != HISTORY_FILE_MAGIC) {
        return std::nullopt;
    }
    try {
        return crypto::aes256_gcm_open(
            key, file_bytes.substr(HISTORY_FILE_MAGIC.size(), crypto::GCM_NONCE_SIZE),
            file_bytes.substr(header));
    } catch (const crypto::AuthenticationError&) {
        return std::nullopt;
    }
}

HistoryStore::HistoryStore(fs::path file) : file_(std::move(file)) {}

HistoryStore::~HistoryStore() = default;

// Leaves file_read_ as it is, so the path must be set before record has read a file; a file named
// later would be overwritten without being merged.
void HistoryStore::use_file(fs::path file) {
    std::lock_guard<std::mutex> guard(lock_);
    file_ = std::move(file);
}

fs::path HistoryStore::file() const {
    std::lock_guard<std::mutex> guard(lock_);
    return file_;
}

HistoryRings HistoryStore::rings() const {
    std::lock_guard<std::mutex> guard(lock_);
    return rings_;
}

void HistoryStore::clear() {
    // Same order as in record: record_lock_, then lock_. Taking them the other way round could
    // deadlock with a running record.
    std::lock_guard<std::mutex> record_guard(record_lock_);
    std::lock_guard<std::mutex> guard(lock_);
    rings_ = HistoryRings();
    file_read_ = false;
    last_report_.clear();
}

void HistoryStore::report(const std::string& text, std::string_view level) {
    // The same failure at every sample (a read-only folder, say) is journalled once.
    if (text == last_report_) {
        return;
    }
    last_report_ = text;
    append_log(text, level, "SYSTEM");
}

void HistoryStore::set_aside(const std::string& why) {
    const fs::path path = file();
    fs::path aside = path;
    aside += std::string(HISTORY_SET_ASIDE_SUFFIX);
    std::error_code error;
    fs::rename(path, aside, error);
    if (error) {
        fs::remove(path, error);
        report("Fichier d'historique " + why +
               " : impossible de le mettre de côté, il est "
               "supprimé et l'historique recommence.");
        return;
    }
    report("Fichier d'historique " + why + " : mis de côté sous " + aside.string() +
           ", l'historique recommence.");
}

// True means record may now write to the path: there was no file, its points were merged, or it
// was set aside. False leaves file_read_ unset, so nothing is written over a file that could not
// be read.
bool HistoryStore::load_file(const crypto::Aes256Key& key) {
    const fs::path path = file();
    std::string bytes;
    try {
        std::error_code error;
        const auto status = fs::symlink_status(path, error);
        // A missing file may come with or without an error code, depending on the library; both
        // count as an empty history.
        if (error || status.type() == fs::file_type::not_found) {
            return !error || error == std::errc::no_such_file_or_directory;
        }
        if (status.type() != fs::file_type::regular) {
            set_aside("qui n'est pas un fichier ordinaire");
            return true;
        }
        bytes = read_bounded(path);
    } catch (const std::exception& error) {
        report(std::string("Historique illisible, nouvel essai au prochain relevé : ") +
               error.what());
        return false;
    }
    // The fullest rings take (2016 + 2160) * 10 * 8 = 334080 bytes, which is below the limit, so a
    // larger file cannot be one of this layout.
    if (bytes.size() > kMaxFileSize) {
        set_aside("trop volumineux");
        return true;
    }
    std::optional<std::string> plaintext = open_history(key, bytes);
    if (!plaintext) {
        set_aside("illisible (endommagé ou chiffré par une autre clé)");
        return true;
    }
    std::optional<HistoryRings> stored = HistoryRings::decode(*plaintext);
    crypto::wipe(*plaintext);
    if (!stored) {
        set_aside("au contenu invalide");
        return true;
    }
    // lock_ is taken only now, after reading and decoding. rings_ already holds this run's
    // samples, hence put_before rather than an assignment.
    std::lock_guard<std::mutex> guard(lock_);
    rings_.put_before(*stored);
    return true;
}

void HistoryStore::write_file(const crypto::Aes256Key& key, const std::string& plaintext) {
    const fs::path path = file();
    try {
        prepare_folder(path.parent_path());
        if (first_write_.first_use(path.parent_path())) {
            support::files::sweep_leftover_files(path.parent_path(), HISTORY_TEMP_PREFIX,
                                                 HISTORY_TEMP_SUFFIX,
                                                 support::files::leftover_cutoff());
        }
        const std::string bytes = seal_history(key, plaintext);
        auto temp = support::files::ExclusiveFile::create(path.parent_path(), HISTORY_TEMP_PREFIX,
                                                          HISTORY_TEMP_SUFFIX);
        support::files::TempFileGuard guard(temp.path());
        temp.write(bytes);
        temp.sync();
        temp.close();
        support::files::atomic_replace(temp.path(), path);
        guard.release();
        // A completed write forgets the last report, so the same failure is journalled again if it
        // returns later.
        last_report_.clear();
    } catch (const std::exception& error) {
        report(std::string("Historique non enregistré sur le disque : ") + error.what());
    }
}

void HistoryStore::record(const HistorySample& sample, const std::string& vault_key_b64) {
    std::lock_guard<std::mutex> record_guard(record_lock_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        rings_.add(sample);
        // The sample stays in memory. The same holds for the returns below, and a later write
        // includes it because it encodes the whole rings.
        if (file_.empty()) {
            return;
        }
    }
    std::optional<crypto::Aes256Key> key = history_key(vault_key_b64);
    if (!key) {
        return;
    }
    // Wipes the key on every exit from here on, including the early return when the file must be
    // tried again.
    struct Wipe {
        crypto::Aes256Key& key;
        ~Wipe() { crypto::wipe(key.data(), key.size()); }
    } wipe{*key};
    if (!file_read_) {
        if (!load_file(*key)) {
            return;
        }
        file_read_ = true;
    }
    // Encoded under lock_, then sealed and written without it, so rings() can copy while the disk
    // is busy.
    std::string plaintext;
    {
        std::lock_guard<std::mutex> guard(lock_);
        plaintext = rings_.encode();
    }
    write_file(*key, plaintext);
}

HistoryStore& node_history() {
    static HistoryStore store;
    return store;
}

}  // namespace tunnel_client
