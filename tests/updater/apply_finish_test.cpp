// The apply's finish, with the backups folder on another file system: the rollback copy moved
// there whole or not at all, and a finish that fails (the other disk full part-way) leaving the
// new version running, done at a later start, with later updates taken again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "update_fixtures.hpp"
#include "updater/apply_record.hpp"
#include "updater/blocked_update.hpp"
#include "updater/file_copy.hpp"
#include "updater/rollback_move.hpp"
#include "updater/unfinished_apply.hpp"
#include "updater/update_apply.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"
#include "updater/update_state.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using updater::SettleAction;

// The backups folder on another file system: no rename reaches it, and every entry is copied
// there. Once `fills_up_at` names an entry, the disk fills up while that entry is copied: a
// part of its first file is written, then the copy fails as the system's would.
class OtherFileSystem {
  public:
    OtherFileSystem() {
        updater::use_rollback_move_steps(updater::RollbackMoveSteps{
            [](const fs::path&, const fs::path&) {
                return std::make_error_code(std::errc::cross_device_link);
            },
            [this](const fs::path& from, const fs::path& to) { copy(from, to); }});
    }
    ~OtherFileSystem() { updater::use_rollback_move_steps(std::nullopt); }
    OtherFileSystem(const OtherFileSystem&) = delete;
    OtherFileSystem& operator=(const OtherFileSystem&) = delete;

    std::optional<std::string> fills_up_at;
    int copies = 0;

  private:
    void copy(const fs::path& from, const fs::path& to) {
        ++copies;
        if (fills_up_at != from.filename().string()) {
            updater::copy_entry(from, to);
            return;
        }
        fs::path file = from;
        fs::path written = to;
        if (fs::is_directory(from)) {
            fs::create_directories(to);
            file = fs::directory_iterator(from)->path();
            written = to / file.filename();
        }
        const std::string bytes = read_bytes(file);
        write_bytes(written, bytes.substr(0, bytes.size() / 2));
        throw fs::filesystem_error("write", written,
                                   std::make_error_code(std::errc::no_space_on_device));
    }
};

// The previous version's entries that a package replaces, as the rollback copy holds them.
void lay_previous(const fs::path& root) {
    put(root / "data" / "ca-bundle.pem", "old ca");
    put(root / "data" / "local.pem", "owner's own");
    put(root / "quarvix-updater", "old helper", 0755);
}

bool holds_staging_folder(const fs::path& backups) {
    if (!fs::exists(backups)) {
        return false;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(backups)) {
        if (entry.path().filename().string().starts_with(updater::MOVE_STAGING_PREFIX)) {
            return true;
        }
    }
    return false;
}

class RollbackMove : public ::testing::Test {
  protected:
    void SetUp() override {
        updater::use_update_locations(scratch_ / "updates", {});
        updater::set_update_log_stream(&log_);
    }
    void TearDown() override { updater::set_update_log_stream(nullptr); }

    fs::path rollback_copy() const { return scratch_ / "install" / ".quarvix-update" / "backup"; }
    fs::path backups() const { return scratch_ / "updates" / "backups"; }
    fs::path backup_dir() const { return backups() / "20260101000000"; }

    ScratchDir scratch_;
    std::ostringstream log_;
};

TEST_F(RollbackMove, TheRollbackCopyMovesWholeOrStaysWholeWhereItWas) {
    struct MoveCase {
        std::string what;
        bool other_file_system;
        std::optional<std::string> fills_up_at;
        std::function<void(const fs::path& backups, const fs::path& backup_dir)> lay_before;
        bool moved;  // else the move fails and the rollback copy stays as it was
        Tree backup_after;
    };
    Tree previous;
    {
        const fs::path model = scratch_ / "model";
        lay_previous(model);
        previous = tree_of(model);
    }
    Tree merged = previous;
    merged["older.txt"] = "an apply of the same second (644)";
    const auto nothing = [](const fs::path&, const fs::path&) {};
    const std::vector<MoveCase> cases = {
        {"one file system: renamed", false, std::nullopt, nothing, true, previous},
        {"another file system: copied, then the rollback copy removed", true, std::nullopt, nothing,
         true, previous},
        {"another file system, a backup folder two applies of one second share: merged into", true,
         std::nullopt,
         [](const fs::path&, const fs::path& backup_dir) {
             put(backup_dir / "older.txt", "an apply of the same second");
             put(backup_dir / "quarvix-updater", "the other apply's helper", 0755);
         },
         true, merged},
        {"another file system, a staging folder a cut left: swept", true, std::nullopt,
         [](const fs::path& backups, const fs::path&) {
             put(backups / "qvix-move-0123456789abcdef.tmp" / "quarvix-updater", "old hel");
         },
         true, previous},
        {"another file system that fills up at the first entry", true, "data", nothing, false, {}},
        {"another file system that fills up at the last entry",
         true,
         "quarvix-updater",
         nothing,
         false,
         {}},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(scratch_ / "install");
        fs::remove_all(backups());
        lay_previous(rollback_copy());
        fs::create_directories(backup_dir());
        c.lay_before(backups(), backup_dir());
        std::optional<OtherFileSystem> other;
        if (c.other_file_system) {
            other.emplace();
            other->fills_up_at = c.fills_up_at;
        }

        if (c.moved) {
            updater::move_rollback_copy(rollback_copy(), backup_dir());
            EXPECT_FALSE(fs::exists(rollback_copy()));
            EXPECT_EQ(tree_of(backup_dir()), c.backup_after);
        } else {
            EXPECT_THROW(updater::move_rollback_copy(rollback_copy(), backup_dir()),
                         fs::filesystem_error);
            // Not a byte of the rollback copy moved, and no half copy is left beside it.
            EXPECT_EQ(tree_of(rollback_copy()), previous);
            EXPECT_TRUE(fs::is_empty(backup_dir()));
        }
        if (other) {
            EXPECT_GT(other->copies, 0) << "the copy across file systems was not taken";
        }
        EXPECT_FALSE(holds_staging_folder(backups()));
    }
}

// The helper applying 1.2.0 with its backups folder on another file system, which fills up
// while the rollback copy is copied there: the new version is whole and runs, the record stays
// "copied", and the move is done by a later start once the disk has room again.
class ApplyFinish : public ::testing::Test {
  protected:
    void SetUp() override {
        lay_previous(install());
        write_recording_script(install() / "quarvix-server", restarted(), "old");
        put(install() / "stockage" / "blob", "a blob", 0600);
        put(install() / "notes.txt", "the owner's");
        updater::use_update_locations(scratch_ / "updates", {});
        updater::set_update_log_stream(&log_);
        updater::clear_blocked_update();
    }
    void TearDown() override { updater::set_update_log_stream(nullptr); }

    fs::path install() const { return scratch_ / "install"; }
    fs::path restarted() const { return scratch_ / "restarted"; }
    fs::path backups() const { return scratch_ / "updates" / "backups"; }
    fs::path rollback_copy() const { return install() / ".quarvix-update" / "backup"; }

    // A package of `version`: its node records its version when started.
    fs::path package(const std::string& version) {
        const fs::path file = scratch_ / ("serveur-stockage-" + version + ".zip");
        write_zip(file, {file_member("quarvix-server", node_script(version), 0755),
                         file_member("quarvix-updater", "helper " + version, 0755),
                         file_member("data/ca-bundle.pem", "ca " + version),
                         file_member("added.txt", "added by " + version)});
        return file;
    }
    std::string node_script(const std::string& version) const {
        return "#!/bin/sh\n{ echo " + version + "; } > '" + restarted().string() + ".tmp' && mv '" +
               restarted().string() + ".tmp' '" + restarted().string() + "'\n";
    }
    // The install once `version` is wholly in place, the owner's files beside it.
    Tree install_of(const std::string& version) const {
        const fs::path model = scratch_ / ("model-" + version);
        fs::remove_all(model);
        lay_previous(model);
        put(model / "stockage" / "blob", "a blob", 0600);
        put(model / "notes.txt", "the owner's");
        put(model / "quarvix-server", node_script(version), 0755);
        put(model / "quarvix-updater", "helper " + version, 0755);
        put(model / "data" / "ca-bundle.pem", "ca " + version);
        put(model / "added.txt", "added by " + version);
        return tree_of(model);
    }
    int apply(const std::string& version) {
        fs::remove(restarted());
        updater::ApplyRequest request;
        request.package = package(version);
        request.version = version;
        request.restart_executable = install() / "quarvix-server";
        request.install_dir = install();
        return updater::run_update_helper(request);
    }
    std::string restarted_node() {
        if (!wait_until([&] { return fs::exists(restarted()); })) {
            return "none";
        }
        return lines_of(read_bytes(restarted())).front();
    }
    std::vector<fs::path> backup_folders() const {
        std::vector<fs::path> found;
        if (fs::exists(backups())) {
            found.assign(fs::directory_iterator(backups()), {});
        }
        return found;
    }

    ScratchDir scratch_;
    std::ostringstream log_;
};

TEST_F(ApplyFinish, AFinishThatFailsKeepsTheNewVersionAndALaterStartDoesIt) {
    Tree replaced = tree_of(install());
    for (const char* kept : {"stockage", "stockage/blob", "notes.txt"}) {
        replaced.erase(kept);
    }
    OtherFileSystem other;
    other.fills_up_at = "quarvix-server";

    EXPECT_EQ(apply("1.2.0"), 0) << log_.str();

    // Forward, never back: the new version whole, and it is the node started.
    Tree now = tree_of(install());
    for (auto it = now.begin(); it != now.end();) {
        it = it->first.starts_with(".quarvix-update") ? now.erase(it) : std::next(it);
    }
    EXPECT_EQ(now, install_of("1.2.0"));
    EXPECT_EQ(restarted_node(), "1.2.0");
    const std::optional<updater::ApplyRecord> record = updater::read_apply_record(install());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->stage, updater::ApplyStage::copied);
    // The rollback copy stays whole for the next start, and no half copy lies in the backups.
    EXPECT_EQ(tree_of(rollback_copy()), replaced);
    EXPECT_FALSE(holds_staging_folder(backups()));
    EXPECT_EQ(updater::_load_runtime_state()["auto_update_stage"], "applied");
    EXPECT_FALSE(updater::load_blocked_update().has_value());
    const std::string journal = log_.str();
    EXPECT_NE(journal.find("[WARNING] [UPDATE] Mise à jour 1.2.0 en place; sa sauvegarde n'a pas "
                           "pu être rangée ("),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find(") et reste dans " + (install() / ".quarvix-update").string() +
                           ": nouvel essai au prochain démarrage."),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("[INFO] [UPDATE] Mise à jour 1.2.0 appliquée. Sauvegarde locale: " +
                           rollback_copy().string() + "."),
              std::string::npos)
        << journal;
    EXPECT_EQ(journal.find("restauré"), std::string::npos) << journal;

    // A start while the other disk is still full: tried, told, nothing else changed.
    const updater::SettledApply still_full = updater::settle_unfinished_apply(install());
    EXPECT_EQ(still_full.action, SettleAction::failed);
    EXPECT_EQ(still_full.level, "ERROR");
    EXPECT_TRUE(still_full.message.starts_with(
        "Mise à jour 1.2.0 en place; sa sauvegarde n'a pas pu être rangée ("))
        << still_full.message;
    EXPECT_EQ(tree_of(rollback_copy()), replaced);
    EXPECT_EQ(updater::read_apply_record(install())->stage, updater::ApplyStage::copied);

    // A start once the disk has room: the rollback copy moves, the apply folder goes.
    other.fills_up_at.reset();
    const updater::SettledApply settled = updater::settle_unfinished_apply(install());
    EXPECT_EQ(settled.action, SettleAction::completed) << settled.message;
    EXPECT_FALSE(fs::exists(install() / ".quarvix-update"));
    EXPECT_FALSE(holds_staging_folder(backups()));
    const std::vector<fs::path> folders = backup_folders();
    EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
        return tree_of(folder) == replaced;
    })) << "no backup folder holds the previous version";
    EXPECT_EQ(tree_of(install()), install_of("1.2.0"));

    // The next update is taken, not refused for an unfinished one.
    EXPECT_EQ(apply("1.3.0"), 0) << log_.str();
    EXPECT_EQ(tree_of(install()), install_of("1.3.0"));
    EXPECT_EQ(restarted_node(), "1.3.0");
}

}  // namespace
}  // namespace update_test
