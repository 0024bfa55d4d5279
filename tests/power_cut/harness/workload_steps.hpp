// What the power-cut workloads and the harness share: the vault key, the segment size, the
// bytes of each blob (made again from its seed, so a check knows them without a copy), and the
// operations themselves, done through the node's own code: the harness prepares a disk with
// them and the workload program runs one of them under the cut.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/blob_bytes.hpp"
#include "notifications/notification_record.hpp"
#include "owner_insight/history_store.hpp"
#include "support/crypto.hpp"
#include "updater/blocked_update.hpp"
#include "updater/package_download.hpp"
#include "updater/update_paths.hpp"
#include "vault/local_vault.hpp"

namespace power_cut {

// A throw-away 32-byte vault key, Base64.
inline constexpr std::string_view VAULT_KEY_B64 = "cG93ZXItY3V0LWhhcm5lc3MtdGhyb3ctYXdheS1rZXk=";
// The smallest segment the vault cuts at (MiB): a segmented blob of a few MiB has pieces.
inline constexpr long long SEGMENT_SIZE_MB = 4;
// Where the node keeps its storage root and its history file below the mounted disk.
inline constexpr std::string_view STORAGE_ROOT = "stockage-noeud";
inline constexpr std::string_view HISTORY_FILE = "etat/historique.bin";
inline constexpr std::string_view NOTIFICATIONS_FILE = "etat/notifications.json";
// The update folder and install directory below the mounted disk.
inline constexpr std::string_view UPDATES_DIR = "mises-a-jour";
inline constexpr std::string_view INSTALL_DIR = "installation";

using test_support::blob_bytes;

inline vault::LocalVault open_vault(const std::filesystem::path& disk,
                                    vault::VaultFolders folders = vault::VaultFolders::create_all) {
    return vault::LocalVault(disk / STORAGE_ROOT, std::string(VAULT_KEY_B64), SEGMENT_SIZE_MB,
                             folders);
}

// As the node's store handler does: the blob streamed into the vault in network-sized pieces,
// its digest checked, sealed, then named by the index.
inline void store_blob(const std::filesystem::path& disk, const std::string& id, std::size_t size,
                       unsigned seed, bool segmented) {
    constexpr std::size_t kReceivePiece = 64 * 1024;
    const std::string bytes = blob_bytes(size, seed);
    vault::LocalVault vault = open_vault(disk);
    vault::SegmentWriter writer = vault.receive_blob();
    for (std::size_t at = 0; at < bytes.size(); at += kReceivePiece)
        writer.write(std::string_view(bytes).substr(at, kReceivePiece));
    if (writer.digest() != support::crypto::sha256_hex(bytes))
        throw std::runtime_error("received digest differs");
    writer.seal(segmented);
    vault.store_received(id, writer);
}

// One 5-minute history sample at `at`, recorded and written as the agent does.
inline void record_history(const std::filesystem::path& disk, double at) {
    tunnel_client::HistoryStore history(disk / HISTORY_FILE);
    tunnel_client::HistorySample sample;
    sample.at = at;
    sample.blobs = 3;
    sample.health_score = 90;
    history.record(sample, std::string(VAULT_KEY_B64));
}

// The notifications' record after `alerts` alerts were told on the webhook, written as the
// dispatcher writes it.
inline tunnel_client::NotificationRecord notifications_told(int alerts) {
    tunnel_client::NotificationRecord record;
    for (int i = 0; i < alerts; ++i) {
        const std::string alert = "alerte-" + std::to_string(i);
        record.seen_since[alert] = 1000.0 + i;
        record.channels["webhook"].told[alert] = tunnel_client::ToldAlert{2000.0 + i, alert};
    }
    return record;
}
inline void save_notifications(const std::filesystem::path& disk, int alerts) {
    tunnel_client::save_notification_record(disk / NOTIFICATIONS_FILE, notifications_told(alerts));
}

// Records `version` as blocked, as the helper does after a failed apply (the update folder
// from the environment).
inline void block_update(const std::string& version) {
    (void)updater::record_blocked_update(updater::BlockedUpdate{version, "échec simulé", 0});
}

// Downloads an update package into the update folder below `disk`, as the node's scheduler
// does (the CA bundle comes from QUARVIX_API_CA_BUNDLE); returns the verified file.
inline std::filesystem::path download_package(const std::filesystem::path& disk,
                                              const std::string& url, const std::string& sha256,
                                              std::uint64_t size) {
    updater::use_update_locations(disk / UPDATES_DIR, disk / INSTALL_DIR);
    updater::UpdateDescriptor descriptor;
    descriptor.package_url = url;
    descriptor.sha256 = sha256;
    descriptor.size = size;
    descriptor.target_version = "9.9.9";
    return updater::download_update_package(descriptor);
}

}  // namespace power_cut
