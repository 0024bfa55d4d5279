// The node's history kept across restarts: the rings of history_rings.hpp held in memory and
// written to one small file that the node owns.
//
// The file holds earnings the platform sent, so it is sealed with AES-256-GCM under a key
// derived from the vault key (support::crypto::derive_key, label HISTORY_KEY_LABEL): neither
// key nor token is ever written. Layout: "QVXHIST1", a 12-byte nonce, then the sealed rings
// (ciphertext and tag). It is written whole, through an exclusive owner-only temporary file in
// the same folder (HISTORY_TEMP_PREFIX, random part, HISTORY_TEMP_SUFFIX), flushed, then
// renamed over the old one, so a crash leaves the old file or the new one. Its folder is made
// owner-only and must not be a link. The first write into a folder first removes the temporary
// files that killed processes left there (support/leftover_sweep.hpp).
//
// Until the vault key is known (before the first accepted heartbeat of the run) samples stay
// in memory; the first sample recorded with a key reads the file, puts its points before those
// of this run and writes the whole. A file that is not a history (other magic, wrong size),
// that fails authentication (altered, or sealed by another node's key) or whose content is
// invalid is set aside as "{name}.set-aside" (replacing an earlier one), with a WARNING
// journal line, and the history restarts from this run's points. A file that cannot be read
// at all (permissions, input/output error) is left alone and not overwritten: it is tried
// again at the next sample. Failures never reach the caller; each distinct one is journalled
// once (SYSTEM).
//
// A store without a file (the default of the process-wide store until start-up names one)
// keeps its history in memory only.
//
// Thread-safety: every operation may be called from any thread. `record` is meant for the
// agent thread; readers (the dashboard) take copies and never wait for the file's writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "owner_insight/history_rings.hpp"
#include "support/crypto.hpp"
#include "support/leftover_sweep.hpp"

namespace tunnel_client {

inline constexpr std::string_view HISTORY_FILE_MAGIC = "QVXHIST1";
inline constexpr std::string_view HISTORY_KEY_LABEL = "quarvix-server history file v1";
inline constexpr std::string_view HISTORY_SET_ASIDE_SUFFIX = ".set-aside";
inline constexpr std::string_view HISTORY_TEMP_PREFIX = "qvix-history-";
inline constexpr std::string_view HISTORY_TEMP_SUFFIX = ".tmp";

class HistoryStore {
  public:
    // `file` empty: memory only.
    explicit HistoryStore(std::filesystem::path file = {});
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Names the file (start-up, before any sample); an empty path keeps the history in memory.
    void use_file(std::filesystem::path file);
    std::filesystem::path file() const;

    // Adds a 5-minute sample (history_rings.hpp rules). With a non-empty `vault_key_b64` and a
    // file, the file is read first when it has not been yet, then rewritten.
    void record(const HistorySample& sample, const std::string& vault_key_b64);

    // Copies of the rings as they stand.
    HistoryRings rings() const;
    // Forgets every point and whether the file was read (tests).
    void clear();

  private:
    // Reads the file under `key` and merges it; false when it must be tried again later.
    bool load_file(const support::crypto::Aes256Key& key);
    void write_file(const support::crypto::Aes256Key& key, const std::string& plaintext);
    void set_aside(const std::string& why);
    void report(const std::string& text, std::string_view level = "WARNING");

    mutable std::mutex lock_;  // guards rings_ and file_
    HistoryRings rings_;
    std::filesystem::path file_;
    // Agent-thread state (record is not called from two threads at once).
    std::mutex record_lock_;
    bool file_read_ = false;
    std::string last_report_;
    support::files::FirstUseOfFolder first_write_;
};

// Seals `plaintext` into the file's bytes, and opens them back (nullopt for anything that is
// not a history sealed under `key`).
std::string seal_history(const support::crypto::Aes256Key& key, std::string_view plaintext);
std::optional<std::string> open_history(const support::crypto::Aes256Key& key,
                                        std::string_view file_bytes);
// The key the history file is sealed with, from the vault key's Base64 (nullopt when it is not
// a valid 32-byte key).
std::optional<support::crypto::Aes256Key> history_key(const std::string& vault_key_b64);

// The process-wide history that the agent records and the dashboard reads.
HistoryStore& node_history();

}  // namespace tunnel_client
