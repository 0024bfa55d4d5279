// Power cuts at every sync point: each workload (a store, a segmented store, a store over an
// id already held, a delete, the carry-over of an older index, the history file's save, the
// notifications' record, the blocked-update record, the update package's download, the
// helper's apply) runs on an ext4 disk image, with its journal
// and without one (where a folder's flush is apart from a file's), and is killed at its K-th
// sync point for every K, and a few times at random instants; the disk image is copied as it
// stands (only what reached the device), repaired or replayed as the next boot would, mounted
// again and checked:
//   - the vault opens under its key, SQLite's integrity check passes, every record
//     authenticates and names whole objects, every blob acknowledged before the cut is returned
//     intact, the running totals count exactly the records, every object file is named by a
//     record or by the index's intent log, and the vault takes a new blob afterwards with no
//     staging file left behind and objects/ then holding exactly what the records name;
//   - the history file, the notifications' record and the blocked-update record are each the
//     old or the new one, whole (the new one once acknowledged);
//   - a new download after the cut gives the verified package;
//   - the install directory, once the next start has settled the unfinished apply, holds one
//     whole version, and the storage folder inside it is untouched; with the backups on another
//     disk (roomy, or too small for the rollback copy) the backup is whole there too.
// A negative control runs a store with the sync calls turned into no-ops and must be caught
// losing the blob it acknowledged: the harness sees loss when there is loss. A mutation check
// runs the stores with only the folder flushes dropped, on the disk without a
// journal, and must be caught too.
//
// Needs root and loop devices; skipped with the reason elsewhere. QUARVIX_POWER_CUT_RANDOM sets
// the number of random-instant cuts per workload (2 by default; scripts/test --power-cut runs
// the full sweep with more). Each workload prints its sync points, the cuts run and the
// acknowledged blobs lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <glob.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/vault_records.hpp"
#include "harness/workload_steps.hpp"
#include "loop_disk.hpp"
#include "other_disk.hpp"
#include "platform_simulator.hpp"
#include "support/crypto.hpp"
#include "updater/rollback_move.hpp"
#include "updater/unfinished_apply.hpp"
#include "updater/update_fixtures.hpp"
#include "updater/update_paths.hpp"

namespace {

namespace fs = std::filesystem;
using power_cut::DiskKind;
using power_cut::MountedDisk;
using power_cut::ProcessEnd;
using support::Json;

constexpr int kDiskMiB = 64;

// What one check found wrong; `lost` counts what the workload had acknowledged and the disk
// no longer holds whole.
struct Findings {
    std::vector<std::string> problems;
    int lost = 0;

    void problem(const std::string& text, bool acknowledged_loss = false) {
        problems.push_back(text);
        lost += acknowledged_loss ? 1 : 0;
    }
    std::string text() const {
        std::string all;
        for (const std::string& line : problems)
            all += "\n  - " + line;
        return all;
    }
};

// One version of a blob: its bytes are made again from (size, seed).
struct BlobVersion {
    std::size_t size = 0;
    unsigned seed = 0;
    std::string sha256() const {
        return support::crypto::sha256_hex(power_cut::blob_bytes(size, seed));
    }
};

// What a blob may be after a cut, before and after the workload acknowledged: one of the
// versions, or absent (nullopt).
struct BlobRule {
    std::string id;
    std::vector<std::optional<BlobVersion>> unacknowledged;
    std::vector<std::optional<BlobVersion>> acknowledged;
};

// A workload: how its disk is prepared (in this process, through the node's code), the
// program that runs it under the cut, and the check of a disk after a cut.
struct Workload {
    std::string name;
    std::function<void(const fs::path& disk)> setup;
    std::function<std::vector<std::string>(const fs::path& disk, const fs::path& ack)> command;
    std::function<void(const fs::path& disk, bool acknowledged, Findings& found)> check;
    std::vector<std::string> env;
    // Extra environment that names places on the mounted disk.
    std::function<std::vector<std::string>(const fs::path& disk)> env_for;
    // The program's exit status `acknowledging_status` is its acknowledgement (it writes none).
    bool acknowledged_by_exit = false;
    int acknowledging_status = 0;
    // False for a workload that asks for no durability at all (the package download: a torn
    // package is found by its digest at every use): its cuts are the random ones.
    bool has_sync_points = true;
};

std::string sqlite_integrity(const fs::path& db) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(handle);
        return "cannot open";
    }
    std::string result;
    sqlite3_exec(
        handle, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &result, nullptr);
    sqlite3_close_v2(handle);
    return result;
}

std::string file_sha256(const fs::path& path) {
    return support::crypto::sha256_hex(test_support::read_bytes(path));
}

// Files below `dir` whose names start with `prefix`.
std::vector<std::string> files_named(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename().string().starts_with(prefix))
            found.push_back(it->path().string());
    return found;
}

bool may_be_absent(const BlobRule& rule, bool acknowledged) {
    const auto& allowed = acknowledged ? rule.acknowledged : rule.unacknowledged;
    return std::find(allowed.begin(), allowed.end(), std::nullopt) != allowed.end();
}

// Each blob of `rules` is absent or returned whole as one of its allowed versions.
void check_blobs(vault::LocalVault& vault, const std::vector<BlobRule>& rules, bool acknowledged,
                 Findings& found) {
    for (const BlobRule& rule : rules) {
        if (!vault.has_blob(rule.id)) {
            if (!may_be_absent(rule, acknowledged))
                found.problem("blob " + rule.id + " lost", true);
            continue;
        }
        std::string sha256;
        try {
            const vault::MaterializedBlob blob = vault.materialize_blob(rule.id);
            sha256 = file_sha256(blob.path);
            if (blob.temporary)
                fs::remove(blob.path);
        } catch (const std::exception& failure) {
            found.problem("blob " + rule.id + " does not read whole: " + failure.what(), true);
            continue;
        }
        const auto& allowed = acknowledged ? rule.acknowledged : rule.unacknowledged;
        if (std::none_of(allowed.begin(), allowed.end(),
                         [&](const auto& v) { return v && v->sha256() == sha256; }))
            found.problem("blob " + rule.id + " is held but is no version it may be then", true);
    }
}

// The index database itself: SQLite's check, every record authenticates, names a blob a
// workload stored, and the running totals count exactly the records.
void check_index(vault::LocalVault& vault, const std::vector<BlobRule>& rules, Findings& found) {
    const fs::path db = vault.index_path();
    if (!fs::exists(db))
        return;
    if (const std::string integrity = sqlite_integrity(db); integrity != "ok")
        found.problem("SQLite integrity check: " + integrity);
    Json records = Json::object();
    try {
        records = test_support::vault_records(
            db, test_support::raw_vault_key(std::string(power_cut::VAULT_KEY_B64)));
    } catch (const std::exception& failure) {
        found.problem(std::string("a record does not authenticate: ") + failure.what());
    }
    std::uint64_t recorded_bytes = 0;
    for (const auto& [id, descriptor] : records.items()) {
        recorded_bytes += descriptor.value("size_bytes", std::uint64_t{0});
        if (std::none_of(rules.begin(), rules.end(),
                         [&id](const BlobRule& rule) { return rule.id == id; }))
            found.problem("the index names a blob no workload stored: " + id);
    }
    const vault::BlobTotals totals = vault.totals();
    if (totals.blobs != records.size() || totals.bytes != recorded_bytes)
        found.problem("the running totals say " + std::to_string(totals.blobs) + " blobs, " +
                      std::to_string(totals.bytes) + " bytes; the records " +
                      std::to_string(records.size()) + ", " + std::to_string(recorded_bytes));
}

// The object files: after the cut, each is named by a record or by the index's intent log
// (none is an orphan); once the vault has been used again (its log finished), objects/ holds
// exactly the objects the records name.
void check_objects_named(vault::LocalVault& vault, bool log_finished, Findings& found) {
    const vault::OrphanObjects orphans = vault.orphan_objects();
    if (orphans.objects != 0)
        found.problem(std::to_string(orphans.objects) + " object files (" +
                      std::to_string(orphans.bytes) + " bytes) that no record or log entry names");
    if (!log_finished || !fs::exists(vault.index_path()))
        return;
    const auto key = test_support::raw_vault_key(std::string(power_cut::VAULT_KEY_B64));
    std::set<std::string> named;
    const Json records = test_support::vault_records(vault.index_path(), key);
    for (const auto& [id, descriptor] : records.items())
        for (const Json& path : descriptor["paths"])
            named.insert(
                (vault.storage_root() / path.get<std::string>()).lexically_normal().string());
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(vault.objects_dir()))
        if (entry.is_regular_file())
            on_disk.insert(entry.path().lexically_normal().string());
    for (const std::string& file : on_disk)
        if (!named.count(file))
            found.problem("once the vault was used again, an object no record names: " + file);
    const vault::ObjectLog log = vault::SealedIndex::open(vault.index_path(), key)->object_log();
    if (!log.entries.empty() || log.unreadable != 0)
        found.problem("once the vault was used again, its intent log still holds " +
                      std::to_string(log.entries.size() + log.unreadable) + " entries");
}

void check_vault(const fs::path& disk, const std::vector<BlobRule>& rules, bool acknowledged,
                 Findings& found) {
    const fs::path vault_dir = disk / power_cut::STORAGE_ROOT / ".qvix-vault";
    if (!fs::exists(vault_dir)) {
        // A cut before the first store's folders reached the disk: nothing may have been told.
        for (const BlobRule& rule : rules)
            if (!may_be_absent(rule, acknowledged))
                found.problem("the vault folder is gone with blob " + rule.id, true);
    } else {
        try {
            // Opening the vault first, as the node's first task would: it carries an older
            // index over.
            vault::LocalVault vault = power_cut::open_vault(disk, vault::VaultFolders::existing);
            check_blobs(vault, rules, acknowledged, found);
            check_index(vault, rules, found);
            check_objects_named(vault, false, found);
        } catch (const std::exception& failure) {
            found.problem(std::string("the vault does not open: ") + failure.what(), true);
            return;
        }
    }
    // The node goes on after the restart: a new blob is taken, and what the cut left staged
    // is gone with it.
    try {
        power_cut::store_blob(disk, "apres-coupure", 4096, 99, false);
    } catch (const std::exception& failure) {
        found.problem(std::string("the vault takes no new blob after the cut: ") + failure.what());
    }
    for (const std::string& left : files_named(vault_dir, "qvix-"))
        found.problem("a temporary file is left behind: " + left);
    try {
        vault::LocalVault vault = power_cut::open_vault(disk, vault::VaultFolders::existing);
        check_objects_named(vault, true, found);
    } catch (const std::exception& failure) {
        found.problem(std::string("the vault does not open after the new blob: ") + failure.what());
    }
}

// Blobs a vault workload's disk holds before it runs.
const BlobVersion KEPT{1 << 20, 1};

std::vector<std::optional<BlobVersion>> only(BlobVersion version) {
    return {version};
}
std::vector<std::optional<BlobVersion>> absent_or(BlobVersion version) {
    return {std::nullopt, version};
}

// A workload whose program is the workload executable doing one vault operation, on a vault
// that already holds the blob KEPT (unless `empty_disk`: the first store on a new disk).
Workload vault_workload(std::string name, std::function<void(const fs::path&)> setup,
                        std::vector<std::string> operation, std::vector<BlobRule> rules,
                        bool empty_disk = false) {
    if (!empty_disk)
        rules.push_back(BlobRule{"garde", only(KEPT), only(KEPT)});
    Workload workload;
    workload.name = std::move(name);
    workload.setup = [setup, empty_disk](const fs::path& disk) {
        if (!empty_disk)
            power_cut::store_blob(disk, "garde", KEPT.size, KEPT.seed, false);
        if (setup)
            setup(disk);
    };
    workload.command = [operation](const fs::path& disk, const fs::path& ack) {
        std::vector<std::string> argv = {QUARVIX_POWER_CUT_WORKLOAD, operation.front(),
                                         disk.string()};
        argv.insert(argv.end(), operation.begin() + 1, operation.end());
        argv.push_back(ack.string());
        return argv;
    };
    workload.check = [rules](const fs::path& disk, bool acknowledged, Findings& found) {
        check_vault(disk, rules, acknowledged, found);
    };
    return workload;
}

std::vector<std::string> store_operation(const std::string& id, BlobVersion version,
                                         bool segmented) {
    return {"store", id, std::to_string(version.size), std::to_string(version.seed),
            segmented ? "1" : "0"};
}

// An older vault: its records moved from index.db into index.enc as older versions wrote it.
void make_older_vault(const fs::path& disk) {
    const fs::path vault_dir = disk / power_cut::STORAGE_ROOT / ".qvix-vault";
    const auto key = test_support::raw_vault_key(std::string(power_cut::VAULT_KEY_B64));
    const Json records = test_support::vault_records(vault_dir / "index.db", key);
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(vault_dir / (std::string("index.db") + suffix));
    test_support::write_legacy_index(vault_dir / "index.enc", key,
                                     Json{{"version", "v1"}, {"objects", records}}.dump());
}

constexpr double kFirstSample = 1'800'000'000.0;

void check_history(const fs::path& disk, bool acknowledged, Findings& found) {
    const fs::path file = disk / power_cut::HISTORY_FILE;
    fs::path aside = file;
    aside += ".set-aside";
    if (fs::exists(aside))
        found.problem("the history file was set aside as unreadable", true);
    if (!fs::exists(file)) {
        found.problem("the history file is gone", true);
        return;
    }
    const auto key = tunnel_client::history_key(std::string(power_cut::VAULT_KEY_B64));
    const std::optional<std::string> plaintext =
        tunnel_client::open_history(*key, test_support::read_bytes(file));
    const std::optional<tunnel_client::HistoryRings> rings =
        plaintext ? tunnel_client::HistoryRings::decode(*plaintext) : std::nullopt;
    if (!rings) {
        found.problem("the history file is not whole", true);
        return;
    }
    const std::size_t points = rings->fine().size();
    const bool old_or_new = points == 2 || (points == 1 && !acknowledged);
    if (!old_or_new || rings->fine().front().at != kFirstSample)
        found.problem("the history holds " + std::to_string(points) + " samples", true);
}

// The install directory's files (relative path -> bytes), every folder below it walked.
using InstallFiles = std::map<std::string, std::string>;

InstallFiles install_files(const fs::path& install) {
    InstallFiles files;
    for (const auto& entry : fs::recursive_directory_iterator(install))
        if (!entry.is_directory())
            files[entry.path().lexically_relative(install).string()] =
                test_support::read_bytes(entry.path());
    return files;
}

// A release's executables: scripts that end at once, followed by bytes of the release's own,
// so that each is several blocks long and differs from the other release's.
std::string executable(const std::string& version, unsigned seed) {
    return "#!/bin/sh\nexit 0\n# " + version + "\n" + power_cut::blob_bytes(512 << 10, seed);
}

// Where two install directories differ: "+name" only in `now`, "-name" only in `expected`,
// "~name" in both with other bytes.
std::string install_differences(const InstallFiles& now, const InstallFiles& expected) {
    std::string differences;
    for (const auto& [name, bytes] : now) {
        const auto it = expected.find(name);
        if (it == expected.end())
            differences += " +" + name;
        else if (it->second != bytes)
            differences += " ~" + name;
    }
    for (const auto& [name, bytes] : expected)
        if (now.find(name) == now.end())
            differences += " -" + name;
    return differences;
}

// The backups folder once the next start has settled an apply: no staging folder left, and, when
// `replaced` is given, a backup folder that holds exactly those files.
void check_backups(const fs::path& backups, const std::optional<InstallFiles>& replaced,
                   Findings& found) {
    bool whole = false;
    std::error_code error;
    for (auto it = fs::directory_iterator(backups, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (it->path().filename().string().starts_with(updater::MOVE_STAGING_PREFIX))
            found.problem("a staging folder is left in the backups: " + it->path().string());
        else if (replaced && install_files(it->path()) == *replaced)
            whole = true;
    }
    if (replaced && !whole)
        found.problem("no backup folder holds the replaced 1.0.0 files whole", true);
}

// The update helper applying release 2.0.0 over 1.0.0: the old release installed with the
// owner's storage folder inside the install directory, the new one's package already
// downloaded. After a cut, the next start settles the unfinished apply; the install directory
// must then hold one whole release and the storage folder as it was: 2.0.0 once the helper
// said it was applied (exit status 0).
// `fails_part_way`: the package's last entry is a file where a folder is installed, so the
// copy fails after the others were written and the helper restores them from its backup; the
// install directory must then hold 1.0.0 whole, whether the helper finished (exit status 1) or
// was cut while it copied or restored.
// `backups_disk`: the update folder, and so the backups, on another disk (a tmpfs beside the
// image, which the cut does not reach), so that the helper's finish copies the rollback copy
// there rather than renaming it. On a disk too small for it the copy fails part-way: the
// helper must still end with 2.0.0 whole in place (exit status 0) and leave the move to the
// next start, which the check runs once room is made there, as an owner would. After that
// start a backup folder there holds the replaced 1.0.0 entries whole whenever the install
// holds 2.0.0, and no staging folder is left.
Workload apply_workload(bool fails_part_way, const power_cut::OtherDisk* backups_disk = nullptr) {
    InstallFiles old_release = {
        {"quarvix-server", executable("1.0.0", 21)},
        {"quarvix-updater", executable("1.0.0", 22)},
        {"data/ca-bundle.pem", power_cut::blob_bytes(200 << 10, 23)},
        {"data/ancien.txt", "un fichier que la version 2.0.0 n'apporte pas"},
        {"stockage/blob.bin", power_cut::blob_bytes(300 << 10, 24)},
    };
    if (fails_part_way)
        old_release["zz-outils/lisezmoi.txt"] = "un dossier où le paquet met un fichier";
    InstallFiles new_release = old_release;
    new_release["quarvix-server"] = executable("2.0.0", 31);
    new_release["quarvix-updater"] = executable("2.0.0", 32);
    new_release["data/ca-bundle.pem"] = power_cut::blob_bytes(200 << 10, 33);
    new_release["data/nouveau.txt"] = "apporté par la version 2.0.0";

    Workload apply;
    apply.name = fails_part_way ? "apply_restore" : "apply";
    apply.acknowledged_by_exit = true;
    apply.acknowledging_status = fails_part_way ? 1 : 0;
    apply.setup = [=](const fs::path& disk) {
        const fs::path install = disk / power_cut::INSTALL_DIR;
        for (const auto& [name, bytes] : old_release) {
            fs::create_directories((install / name).parent_path());
            test_support::write_bytes(install / name, bytes);
        }
        fs::permissions(install / "quarvix-server", fs::perms(0755));
        fs::permissions(install / "quarvix-updater", fs::perms(0755));
        std::vector<update_test::ZipMember> members;
        for (const char* name :
             {"quarvix-server", "quarvix-updater", "data/ca-bundle.pem", "data/nouveau.txt"})
            members.push_back(update_test::file_member(
                name, new_release.at(name),
                std::string_view(name).starts_with("quarvix-") ? 0755 : 0644));
        if (fails_part_way)
            members.push_back(update_test::file_member("zz-outils", "un fichier"));
        update_test::write_zip(disk / "paquet-2.0.0.zip", members);
    };
    apply.command = [](const fs::path& disk, const fs::path&) {
        const fs::path install = disk / power_cut::INSTALL_DIR;
        return std::vector<std::string>{QUARVIX_UPDATER_BINARY,
                                        "apply",
                                        "--package",
                                        (disk / "paquet-2.0.0.zip").string(),
                                        "--version",
                                        "2.0.0",
                                        "--parent-pid",
                                        "0",
                                        "--restart-executable",
                                        (install / "quarvix-server").string(),
                                        "--install-dir",
                                        install.string()};
    };
    const auto state_dir = [backups_disk](const fs::path& disk) {
        return backups_disk != nullptr ? backups_disk->dir() : disk / "etat-service";
    };
    apply.env_for = [state_dir](const fs::path& disk) {
        return std::vector<std::string>{"STATE_DIRECTORY=" + state_dir(disk).string()};
    };
    apply.check = [=](const fs::path& disk, bool acknowledged, Findings& found) {
        const fs::path install = disk / power_cut::INSTALL_DIR;
        const fs::path updates = state_dir(disk) / "quarvix-updater";
        if (backups_disk != nullptr) {
            // Whatever the other disk refused, the release the helper said it applied is whole
            // before any start settles anything.
            if (acknowledged) {
                InstallFiles before = install_files(install);
                std::erase_if(before, [](const auto& file) {
                    return file.first.starts_with(".quarvix-update/");
                });
                if (before != new_release)
                    found.problem("before the next start, the install holds no whole 2.0.0:" +
                                      install_differences(before, new_release),
                                  true);
            }
            backups_disk->make_room();
        }
        updater::use_update_locations(updates, install);
        const updater::SettledApply settled = updater::settle_unfinished_apply(install);
        if (settled.action == updater::SettleAction::refused ||
            settled.action == updater::SettleAction::failed)
            found.problem("the unfinished apply is not settled: " + settled.message);
        const InstallFiles now = install_files(install);
        if (backups_disk != nullptr) {
            InstallFiles replaced = old_release;
            replaced.erase("stockage/blob.bin");
            check_backups(updates / "backups",
                          now == new_release ? std::optional(replaced) : std::nullopt, found);
            // The next cut starts from an empty other disk again.
            backups_disk->reset();
        }
        const bool new_allowed = !fails_part_way;
        const bool old_allowed = fails_part_way || !acknowledged;
        if ((new_allowed && now == new_release) || (old_allowed && now == old_release))
            return;
        const bool against_old = old_allowed && !(new_allowed && acknowledged);
        found.problem("the install directory holds no whole release (against " +
                          std::string(against_old ? "1.0.0" : "2.0.0") + ":" +
                          install_differences(now, against_old ? old_release : new_release) + ")",
                      acknowledged);
    };
    return apply;
}

// A workload, and the file system it runs on.
using WorkloadOnDisk = std::tuple<std::string, DiskKind>;

class PowerCut : public ::testing::TestWithParam<WorkloadOnDisk> {
  protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() / ("qvix-power-cut-" + support::crypto::random_hex(6));
        fs::create_directories(scratch_ / "tmp");
        if (const std::optional<std::string> reason = power_cut::unavailable_reason(scratch_))
            GTEST_SKIP() << *reason;
    }
    void TearDown() override {
        if (simulator_)
            simulator_->stop();
        other_disk_.reset();
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    Workload workload(const std::string& name) {
        if (name == "first_store")
            return vault_workload(name, {}, store_operation("neuf", {300 << 10, 2}, false),
                                  {{"neuf", absent_or({300 << 10, 2}), only({300 << 10, 2})}},
                                  true);
        if (name == "store_single")
            return vault_workload(name, {}, store_operation("neuf", {300 << 10, 2}, false),
                                  {{"neuf", absent_or({300 << 10, 2}), only({300 << 10, 2})}});
        if (name == "store_segmented")
            return vault_workload(name, {}, store_operation("neuf", {9 << 20, 3}, true),
                                  {{"neuf", absent_or({9 << 20, 3}), only({9 << 20, 3})}});
        if (name == "store_existing") {
            const BlobVersion before{2 << 20, 4}, after{6 << 20, 5};
            return vault_workload(
                name,
                [before](const fs::path& disk) {
                    power_cut::store_blob(disk, "meme", before.size, before.seed, false);
                },
                store_operation("meme", after, true), {{"meme", {before, after}, only(after)}});
        }
        if (name == "delete") {
            const BlobVersion held{9 << 20, 6};
            return vault_workload(
                name,
                [held](const fs::path& disk) {
                    power_cut::store_blob(disk, "efface", held.size, held.seed, true);
                },
                {"delete", "efface"}, {{"efface", absent_or(held), {std::nullopt}}});
        }
        if (name == "carry_over") {
            const BlobVersion single{2 << 20, 7}, segmented{9 << 20, 8};
            return vault_workload(
                name,
                [=](const fs::path& disk) {
                    power_cut::store_blob(disk, "ancien-a", single.size, single.seed, false);
                    power_cut::store_blob(disk, "ancien-b", segmented.size, segmented.seed, true);
                    make_older_vault(disk);
                },
                {"open"},
                {{"ancien-a", only(single), only(single)},
                 {"ancien-b", only(segmented), only(segmented)}});
        }
        if (name == "history") {
            Workload history;
            history.name = name;
            history.setup = [](const fs::path& disk) {
                power_cut::record_history(disk, kFirstSample);
            };
            history.command = [](const fs::path& disk, const fs::path& ack) {
                return std::vector<std::string>{QUARVIX_POWER_CUT_WORKLOAD, "history",
                                                disk.string(), std::to_string(kFirstSample + 300),
                                                ack.string()};
            };
            history.check = check_history;
            return history;
        }
        if (name == "notifications")
            return notifications_workload();
        if (name == "blocked_update")
            return blocked_update_workload();
        if (name == "download")
            return download_workload();
        if (name == "apply" || name == "apply_restore")
            return apply_workload(name == "apply_restore");
        if (name == "apply_backups_elsewhere" || name == "apply_backups_full") {
            // 16 MiB, or less than the rollback copy's 1.2 MiB: its copy fails at the helper.
            other_disk_ = std::make_unique<power_cut::OtherDisk>(
                name == "apply_backups_full" ? "768k" : "16m", scratch_ / "commands.log");
            Workload apply = apply_workload(false, other_disk_.get());
            apply.name = name;
            return apply;
        }
        throw std::invalid_argument("no workload " + name);
    }

    // The notifications' record rewritten, one alert told before and two after: the record
    // reads whole, old or new, and new once acknowledged.
    Workload notifications_workload() {
        Workload notifications;
        notifications.name = "notifications";
        notifications.setup = [](const fs::path& disk) { power_cut::save_notifications(disk, 1); };
        notifications.command = [](const fs::path& disk, const fs::path& ack) {
            return std::vector<std::string>{QUARVIX_POWER_CUT_WORKLOAD, "notifications",
                                            disk.string(), "2", ack.string()};
        };
        notifications.check = [](const fs::path& disk, bool acknowledged, Findings& found) {
            try {
                const tunnel_client::NotificationRecord record =
                    tunnel_client::load_notification_record(disk / power_cut::NOTIFICATIONS_FILE);
                const bool is_new = record == power_cut::notifications_told(2);
                const bool is_old = record == power_cut::notifications_told(1);
                if (!is_new && !(is_old && !acknowledged))
                    found.problem("the notifications' record is neither the old one nor the new",
                                  true);
            } catch (const std::exception& failure) {
                found.problem(std::string("the notifications' record cannot be read: ") +
                                  failure.what(),
                              true);
            }
        };
        return notifications;
    }

    // The blocked-update record replaced, 1.2.0 blocked before and 1.3.0 after, in the update
    // folder of a service (STATE_DIRECTORY on the disk): old or new, whole, and new once
    // acknowledged.
    Workload blocked_update_workload() {
        Workload blocked;
        blocked.name = "blocked_update";
        const fs::path log = scratch_ / "workload.log";
        const auto state = [](const fs::path& disk) {
            return std::vector<std::string>{"STATE_DIRECTORY=" + (disk / "etat-service").string()};
        };
        blocked.env_for = state;
        blocked.setup = [state, log, this](const fs::path& disk) {
            const power_cut::ProcessEnd end = power_cut::run_process(
                {QUARVIX_POWER_CUT_WORKLOAD, "blocked", disk.string(), "1.2.0",
                 (scratch_ / "setup-ack").string()},
                state(disk), log);
            if (end.status != 0)
                throw std::runtime_error("the first blocked-update record was not written");
        };
        blocked.command = [](const fs::path& disk, const fs::path& ack) {
            return std::vector<std::string>{QUARVIX_POWER_CUT_WORKLOAD, "blocked", disk.string(),
                                            "1.3.0", ack.string()};
        };
        blocked.check = [](const fs::path& disk, bool acknowledged, Findings& found) {
            std::vector<std::string> records;
            for (const std::string& file : files_named(disk / "etat-service", "blocked-update"))
                if (fs::path(file).filename() == "blocked-update.json")
                    records.push_back(file);
            if (records.size() != 1) {
                found.problem("blocked-update records found: " + std::to_string(records.size()),
                              true);
                return;
            }
            std::string version;
            try {
                version = Json::parse(test_support::read_bytes(records.front()))
                              .at("version")
                              .get<std::string>();
            } catch (const std::exception& failure) {
                found.problem(std::string("the blocked-update record is not whole: ") +
                                  failure.what(),
                              true);
                return;
            }
            if (version != "1.3.0" && !(version == "1.2.0" && !acknowledged))
                found.problem("the blocked-update record names " + version, true);
        };
        return blocked;
    }

    Workload download_workload() {
        platform_sim::PlatformSimulator::Options options;
        options.work_dir = scratch_ / "simulateur";
        options.model.generate_tasks = false;
        options.model.updates_dir = scratch_ / "publie";
        fs::create_directories(options.model.updates_dir);
        const std::string package = power_cut::blob_bytes(3 << 20, 11);
        test_support::write_bytes(options.model.updates_dir / "paquet.zip", package);
        simulator_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        simulator_->start();
        const std::string url = simulator_->base_url() + "/updates/paquet.zip";
        const std::string sha256 = support::crypto::sha256_hex(package);
        const std::string size = std::to_string(package.size());

        Workload download;
        download.name = "download";
        download.has_sync_points = false;
        download.env = {"QUARVIX_API_CA_BUNDLE=" + simulator_->ca_file().string()};
        setenv("QUARVIX_API_CA_BUNDLE", simulator_->ca_file().c_str(), 1);
        download.setup = [](const fs::path& disk) {
            fs::create_directories(disk / power_cut::INSTALL_DIR);
        };
        download.command = [=](const fs::path& disk, const fs::path& ack) {
            return std::vector<std::string>{QUARVIX_POWER_CUT_WORKLOAD,
                                            "download",
                                            disk.string(),
                                            url,
                                            sha256,
                                            size,
                                            ack.string()};
        };
        download.check = [=](const fs::path& disk, bool, Findings& found) {
            // The next attempt after the restart gives the announced package, and nothing
            // else stays in the downloads folder.
            try {
                const fs::path file =
                    power_cut::download_package(disk, url, sha256, std::stoull(size));
                if (file_sha256(file) != sha256)
                    found.problem("the package downloaded after the cut is not the announced one");
                for (const auto& entry : fs::directory_iterator(file.parent_path()))
                    if (entry.path() != file)
                        found.problem("left in the downloads folder: " + entry.path().string());
            } catch (const std::exception& failure) {
                found.problem(std::string("the download after the cut fails: ") + failure.what());
            }
        };
        return download;
    }

    // Where and how a run is cut: at its K-th sync point, after a delay, or not at all.
    struct Cut {
        unsigned long at_sync_point = 0;
        std::optional<std::chrono::microseconds> after;
        std::string label() const {
            if (after)
                return "cut after " + std::to_string(after->count()) + " us";
            return at_sync_point == 0 ? "no cut"
                                      : "cut at sync point " + std::to_string(at_sync_point);
        }
    };
    struct CutOutcome {
        ProcessEnd end;
        bool acknowledged = false;
        Findings found;
        std::vector<std::string> trace;
        std::chrono::microseconds took{};
    };

    // The cuts from now on are made on a disk of `kind`; nullopt when this machine can make
    // one, else why not.
    std::optional<std::string> use_disk(DiskKind kind) {
        kind_ = kind;
        return kind == DiskKind::ext4 ? std::nullopt
                                      : power_cut::unavailable_reason(scratch_, kind);
    }

    // Prepares the disk image every cut of `workload` starts from.
    void prepare(const Workload& workload) {
        power_cut::format_disk(base_image(), kDiskMiB, scratch_ / "commands.log", kind_);
        MountedDisk disk(base_image(), scratch_ / "prepare", scratch_ / "commands.log", kind_);
        workload.setup(disk.dir());
        disk.flush();
    }

    // Runs the workload on a fresh copy of the prepared disk, cuts it, and checks the disk as
    // it stood at the cut. `preload` is what LD_PRELOAD names.
    CutOutcome cut_once(const Workload& workload, const Cut& cut, const std::string& preload) {
        CutOutcome outcome;
        // Images and mount points of their own for each cut: a disk the system could not
        // unmount at once can never write into the next cut's copy.
        const std::string n = std::to_string(++cuts_made_);
        const fs::path work = scratch_ / ("work-" + n + ".img");
        const fs::path after_cut = scratch_ / ("after-cut-" + n + ".img");
        struct RemoveImages {
            std::vector<fs::path> images;
            ~RemoveImages() {
                for (const fs::path& image : images)
                    fs::remove(image);
            }
        } remove_images{{work, after_cut}};
        const fs::path ack = scratch_ / "ack";
        const fs::path trace = scratch_ / "trace";
        fs::remove(ack);
        fs::remove(trace);
        fs::copy_file(base_image(), work, fs::copy_options::overwrite_existing);
        {
            MountedDisk disk(work, scratch_ / ("work-" + n), scratch_ / "commands.log", kind_);
            std::vector<std::string> env = workload.env;
            if (workload.env_for) {
                const std::vector<std::string> more = workload.env_for(disk.dir());
                env.insert(env.end(), more.begin(), more.end());
            }
            env.push_back("LD_PRELOAD=" + preload);
            env.push_back("QUARVIX_SYNC_TRACE=" + trace.string());
            env.push_back("QUARVIX_SYNC_CUT_AT=" + std::to_string(cut.at_sync_point));
            env.push_back("TMPDIR=" + (scratch_ / "tmp").string());
            const auto started = std::chrono::steady_clock::now();
            const pid_t pid = power_cut::start_process(workload.command(disk.dir(), ack), env,
                                                       scratch_ / "workload.log");
            if (cut.after) {
                std::this_thread::sleep_for(*cut.after);
                ::kill(pid, SIGKILL);
            }
            outcome.end = power_cut::wait_process(pid);
            outcome.took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started);
            // The power goes now: the disk holds what reached the device.
            fs::copy_file(work, after_cut, fs::copy_options::overwrite_existing);
        }
        outcome.acknowledged =
            workload.acknowledged_by_exit
                ? !outcome.end.killed && outcome.end.status == workload.acknowledging_status
                : fs::exists(ack);
        if (fs::exists(trace)) {
            std::istringstream lines(test_support::read_bytes(trace));
            for (std::string line; std::getline(lines, line);)
                outcome.trace.push_back(line);
        }
        if (!outcome.end.killed && outcome.end.status != 0 && !outcome.acknowledged)
            outcome.found.problem("the workload failed (" + std::to_string(outcome.end.status) +
                                  "): " + test_support::read_bytes(scratch_ / "workload.log"));
        {
            power_cut::repair_after_cut(after_cut, scratch_ / "commands.log", kind_);
            MountedDisk disk(after_cut, scratch_ / ("after-" + n), scratch_ / "commands.log",
                             kind_);
            workload.check(disk.dir(), outcome.acknowledged, outcome.found);
        }
        return outcome;
    }

    fs::path base_image() const { return scratch_ / "base.img"; }

    fs::path scratch_;
    DiskKind kind_ = DiskKind::ext4;
    int cuts_made_ = 0;
    std::unique_ptr<platform_sim::PlatformSimulator> simulator_;
    // The update folder's disk of the apply workloads whose backups lie on another disk.
    std::unique_ptr<power_cut::OtherDisk> other_disk_;
};

int random_cuts() {
    const char* value = std::getenv("QUARVIX_POWER_CUT_RANDOM");
    return value != nullptr ? std::atoi(value) : 2;
}

TEST_P(PowerCut, NothingAcknowledgedIsLostAtAnySyncPoint) {
    if (const std::optional<std::string> reason = use_disk(std::get<1>(GetParam())))
        GTEST_SKIP() << *reason;
    const Workload workload = this->workload(std::get<0>(GetParam()));
    prepare(workload);

    // A run to its end counts the sync points, and the disk after it holds everything.
    const CutOutcome whole = cut_once(workload, Cut{}, QUARVIX_SYNC_CUT_LIBRARY);
    ASSERT_TRUE(whole.acknowledged) << "the workload did not finish" << whole.found.text();
    EXPECT_TRUE(whole.found.problems.empty()) << "after the whole run:" << whole.found.text();
    const unsigned long sync_points = whole.trace.size();
    if (workload.has_sync_points) {
        ASSERT_GT(sync_points, 0u) << "the sync-point library saw no call";
    }

    int cuts = 1, lost = whole.found.lost;
    for (unsigned long k = 1; k <= sync_points; ++k) {
        const Cut cut{k, std::nullopt};
        const CutOutcome outcome = cut_once(workload, cut, QUARVIX_SYNC_CUT_LIBRARY);
        ++cuts;
        lost += outcome.found.lost;
        // Object names are random: a run whose new object falls in a shard folder that is
        // already there makes a folder flush fewer than the counting run, and so may end
        // before the last point. Passing the point without being stopped is the fault.
        if (!outcome.end.killed) {
            EXPECT_LT(outcome.trace.size(), k) << cut.label() << " did not stop the workload";
        }
        EXPECT_TRUE(outcome.found.problems.empty())
            << workload.name << ", " << cut.label() << " (" << whole.trace.at(k - 1)
            << "):" << outcome.found.text();
    }
    // A few cuts at random instants of the run, between sync points as well.
    std::mt19937 random(20261218u + static_cast<unsigned>(sync_points));
    std::uniform_int_distribution<long long> instant(0, whole.took.count());
    for (int i = 0; i < random_cuts(); ++i) {
        const Cut cut{0, std::chrono::microseconds(instant(random))};
        const CutOutcome outcome = cut_once(workload, cut, QUARVIX_SYNC_CUT_LIBRARY);
        ++cuts;
        lost += outcome.found.lost;
        EXPECT_TRUE(outcome.found.problems.empty())
            << workload.name << ", " << cut.label() << ":" << outcome.found.text();
    }
    std::printf("power cut: %s on %s: %lu sync points, %d cuts, %d acknowledged losses\n",
                workload.name.c_str(), power_cut::disk_kind_name(kind_), sync_points, cuts, lost);
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, PowerCut,
    ::testing::Combine(::testing::Values("first_store", "store_single", "store_segmented",
                                           "store_existing", "delete", "carry_over", "history",
                                           "notifications", "blocked_update", "download",
                                           "apply", "apply_restore", "apply_backups_elsewhere",
                                           "apply_backups_full"),
                       ::testing::Values(DiskKind::ext4, DiskKind::ext4_without_journal)),
    [](const auto& info) {
        return std::get<0>(info.param) + "_on_" +
               power_cut::disk_kind_name(std::get<1>(info.param));
    });

// The library that turns every sync call into a no-op, from Debian's eatmydata.
std::optional<std::string> no_sync_library() {
    glob_t found{};
    std::optional<std::string> library;
    if (::glob("/usr/lib/*/libeatmydata.so*", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        library = found.gl_pathv[0];
    ::globfree(&found);
    return library;
}

using PowerCutNegativeControl = PowerCut;

// With the sync calls made no-ops, a store acknowledged before the power goes is lost: the
// harness would see a missing sync.
TEST_F(PowerCutNegativeControl, SeesTheLossWhenSyncCallsDoNothing) {
    const std::optional<std::string> no_sync = no_sync_library();
    if (!no_sync)
        GTEST_SKIP() << "eatmydata's library is not installed";
    const Workload workload = this->workload("store_segmented");
    prepare(workload);
    const CutOutcome unsafe =
        cut_once(workload, Cut{}, std::string(QUARVIX_SYNC_CUT_LIBRARY) + " " + *no_sync);
    ASSERT_TRUE(unsafe.acknowledged);
    EXPECT_GT(unsafe.found.lost, 0) << "the harness did not see the unsafe run's loss";
    // The same run with its sync calls in force loses nothing.
    const CutOutcome safe = cut_once(workload, Cut{}, QUARVIX_SYNC_CUT_LIBRARY);
    EXPECT_TRUE(safe.found.problems.empty()) << safe.found.text();
}

// The mutation check: with the node's folder flushes dropped (the sync-point library's build
// that skips fsync on a folder), a disk without a journal loses what the stores acknowledged,
// and the harness sees it. (On ext4 with its journal the same runs pass: a file's flush
// commits the journal and every folder entry made before it.)
TEST_F(PowerCutNegativeControl, SeesTheLossWhenFolderFlushesAreDropped) {
    if (const std::optional<std::string> reason = use_disk(DiskKind::ext4_without_journal))
        GTEST_SKIP() << *reason;
    for (const char* name : {"first_store", "store_single", "store_segmented"}) {
        const Workload workload = this->workload(name);
        prepare(workload);
        const CutOutcome unsafe =
            cut_once(workload, Cut{}, QUARVIX_SYNC_CUT_NO_FOLDER_SYNC_LIBRARY);
        ASSERT_TRUE(unsafe.acknowledged) << name << unsafe.found.text();
        EXPECT_FALSE(unsafe.found.problems.empty())
            << name << ": the harness did not see the dropped folder flushes";
        const CutOutcome safe = cut_once(workload, Cut{}, QUARVIX_SYNC_CUT_LIBRARY);
        EXPECT_TRUE(safe.found.problems.empty()) << name << safe.found.text();
    }
}

}  // namespace
