// Settling an apply that a cut left unfinished, from install directories laid out by hand as a
// cut leaves them: rolled back while it was copying, finished once it had copied, and never
// anything written or removed on the word of a record that cannot be trusted.
#include "updater/unfinished_apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixtures.hpp"
#include "updater/apply_record.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using updater::SettleAction;

// The installed previous version, laid into `root` (the install, or its rollback copy).
void lay_previous(const fs::path& root) {
    put(root / "quarvix-server", "old node", 0755);
    put(root / "quarvix-updater", "old helper", 0755);
    put(root / "data" / "ca-bundle.pem", "old ca");
    put(root / "data" / "local.pem", "owner's own");
}

// The new version's files, as the copy writes them over the previous ones.
void lay_new_server(const fs::path& install) {
    put(install / "quarvix-server", "new node", 0700);
}
void lay_new_data(const fs::path& install) {
    put(install / "data" / "ca-bundle.pem", "new ca");
    put(install / "data" / "new.pem", "new");
}
void lay_added(const fs::path& install) {
    put(install / "added.txt", "added");
}

// The record as the helper writes it, by hand: the format is what a later start reads.
void lay_record(const fs::path& install, const std::string& stage) {
    put(install / ".quarvix-update" / "apply.json",
        R"({"version": "1.2.0", "stage": ")" + stage + R"(", "entries": [
             {"name": "added.txt", "existed_before": false},
             {"name": "data", "existed_before": true},
             {"name": "quarvix-server", "existed_before": true},
             {"name": "quarvix-updater", "existed_before": true}]})",
        0600);
}

class UnfinishedApply : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(install());
        updater::use_update_locations(scratch_ / "updates", {});
        updater::set_update_log_stream(&log_);
    }
    void TearDown() override { updater::set_update_log_stream(nullptr); }

    fs::path install() const { return scratch_ / "install"; }
    fs::path backups() const { return scratch_ / "updates" / "backups"; }
    fs::path rollback_copy() const { return install() / ".quarvix-update" / "backup"; }

    // The install as the previous version left it, the owner's files beside it.
    Tree previous_install() {
        const fs::path model = scratch_ / "model-previous";
        if (!fs::exists(model)) {
            lay_previous(model);
            put(model / "stockage" / "blob", "a blob", 0600);
            put(model / "notes.txt", "kept");
        }
        return tree_of(model);
    }
    // The install once the new version is wholly in place.
    Tree new_install() {
        const fs::path model = scratch_ / "model-new";
        if (!fs::exists(model)) {
            previous_install();
            fs::copy(scratch_ / "model-previous", model, fs::copy_options::recursive);
            lay_new_server(model);
            lay_new_data(model);
            lay_added(model);
        }
        return tree_of(model);
    }

    ScratchDir scratch_;
    std::ostringstream log_;
};

TEST_F(UnfinishedApply, EachCutIsSettledToOneWholeVersion) {
    const std::string rolled_back =
        "Mise à jour 1.2.0 interrompue: la version précédente a été restaurée.";
    const std::string completed =
        "Mise à jour 1.2.0 interrompue après la copie: son application a été terminée.";
    struct SettleCase {
        std::string what;
        std::function<void(const fs::path& install, const fs::path& rollback_copy)> lay_cut;
        SettleAction action;
        std::string level;
        std::string message;
        bool new_version_expected;    // else the previous one
        bool backup_folder_expected;  // the rollback copy ends in BACKUPS_DIR
    };
    const std::vector<SettleCase> cases = {
        {"nothing unfinished", [](const fs::path&, const fs::path&) {}, SettleAction::nothing, "",
         "", false, false},
        {"cut while the rollback copy was made",
         [](const fs::path& install, const fs::path& copy) {
             put(copy / "quarvix-server", "old n");
             put(install / ".quarvix-update" / "apply-0123.tmp", "{\"vers");
         },
         SettleAction::nothing, "", "", false, false},
        {"cut while copying: a file replaced, a folder merged into, a file brought, one entry "
         "not reached yet, a temporary copy left",
         [](const fs::path& install, const fs::path& copy) {
             lay_previous(copy);
             lay_record(install, "copying");
             lay_added(install);
             lay_new_data(install);
             lay_new_server(install);
             put(install / "qvix-copy-0123456789abcdef.tmp", "new hel");
         },
         SettleAction::rolled_back, "WARNING", rolled_back, false, false},
        {"cut while a first settle was rolling back: one entry back, a folder gone",
         [](const fs::path& install, const fs::path& copy) {
             lay_previous(copy);
             lay_record(install, "copying");
             lay_added(install);
             fs::remove_all(install / "data");
         },
         SettleAction::rolled_back, "WARNING", rolled_back, false, false},
        {"cut once every file was copied",
         [](const fs::path& install, const fs::path& copy) {
             lay_previous(copy);
             lay_record(install, "copied");
             lay_added(install);
             lay_new_data(install);
             lay_new_server(install);
         },
         SettleAction::completed, "INFO", completed, true, true},
        {"cut once the rollback copy had moved to the backups",
         [](const fs::path& install, const fs::path&) {
             lay_record(install, "copied");
             lay_added(install);
             lay_new_data(install);
             lay_new_server(install);
         },
         SettleAction::completed, "INFO", completed, true, false},
    };
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        fs::remove_all(backups());
        lay_previous(install());
        put(install() / "stockage" / "blob", "a blob", 0600);
        put(install() / "notes.txt", "kept");
        c.lay_cut(install(), rollback_copy());

        const updater::SettledApply settled = updater::settle_unfinished_apply(install());

        EXPECT_EQ(settled.action, c.action) << settled.message;
        EXPECT_EQ(settled.level, c.level);
        EXPECT_EQ(settled.message, c.message);
        EXPECT_EQ(tree_of(install()), c.new_version_expected ? new_install() : previous_install());
        if (c.action == SettleAction::rolled_back) {
            EXPECT_EQ(settled.changed_entries,
                      (std::vector<std::string>{"added.txt", "data", "quarvix-server",
                                                "quarvix-updater"}));
        } else {
            EXPECT_TRUE(settled.changed_entries.empty());
        }
        std::vector<fs::path> kept;
        if (fs::exists(backups())) {
            kept.assign(fs::directory_iterator(backups()), {});
        }
        if (c.backup_folder_expected) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].filename().string().size(), 14u);
            Tree previous = previous_install();
            previous.erase("stockage");
            previous.erase("stockage/blob");
            previous.erase("notes.txt");
            EXPECT_EQ(tree_of(kept[0]), previous);
        } else {
            // At most the backup folder made for a rollback copy that had moved already.
            EXPECT_TRUE(kept.empty() || (kept.size() == 1 && fs::is_empty(kept[0])));
        }

        // Settled for good: the next start finds nothing to do.
        EXPECT_EQ(updater::settle_unfinished_apply(install()).action, SettleAction::nothing);
    }
}

// The record is disk input: whatever it says, nothing outside the install directory's top
// level, and nothing the copy leaves alone, is written or removed; the cut stays as it is.
TEST_F(UnfinishedApply, ARecordThatCannotBeTrustedLeavesEverythingAsItStands) {
    const fs::path outside = scratch_ / "outside";
    put(outside / "escaped", "outside");
    const auto entry = [](const std::string& name) {
        return R"({"version": "1.2.0", "stage": "copying", "entries": [{"name": )" + name +
               R"(, "existed_before": false}]})";
    };
    const std::vector<std::string> records = {
        entry(R"("..")"),
        entry(R"("../outside")"),
        entry("\"" + outside.string() + "\""),
        entry(R"("data/ca-bundle.pem")"),
        entry(R"("data\\ca-bundle.pem")"),
        entry(R"("C:outside")"),
        entry(R"("stockage")"),
        entry(R"(".quarvix-update")"),
        entry(R"(".")"),
        entry(R"("")"),
        entry("42"),
        R"({"version": "1.2.0", "stage": "copying", "entries": [{"name": "added.txt"}]})",
        R"({"version": "1.2.0", "stage": "almost", "entries": []})",
        R"({"stage": "copying", "entries": []})",
        R"({"version": "1.2.0", "stage": "copying", "entries": "added.txt"})",
        R"({"version": "1.2.0", "stage": "copy)",
        "",
    };
    for (const std::string& record : records) {
        SCOPED_TRACE(record);
        fs::remove_all(install());
        lay_previous(install());
        put(install() / "stockage" / "blob", "a blob", 0600);
        lay_previous(rollback_copy());
        put(install() / ".quarvix-update" / "apply.json", record, 0600);
        const Tree before = tree_of(install());

        const updater::SettledApply settled = updater::settle_unfinished_apply(install());

        EXPECT_EQ(settled.action, SettleAction::refused);
        EXPECT_EQ(settled.level, "ERROR");
        EXPECT_TRUE(settled.message.starts_with(
            "Mise à jour interrompue laissée en l'état: "
            "enregistrement " +
            (install() / ".quarvix-update" / "apply.json").string() + " refusé ("))
            << settled.message;
        EXPECT_EQ(tree_of(install()), before);
        EXPECT_EQ(read_bytes(outside / "escaped"), "outside");
    }
}

TEST_F(UnfinishedApply, AnApplyFolderThatIsALinkIsNotFollowed) {
    const fs::path elsewhere = scratch_ / "elsewhere";
    lay_previous(elsewhere / "backup");
    put(elsewhere / "apply.json",
        R"({"version": "1.2.0", "stage": "copied", "entries": [{"name": "quarvix-server",
            "existed_before": true}]})");
    lay_previous(install());
    fs::create_directory_symlink(elsewhere, install() / ".quarvix-update");
    const Tree install_before = tree_of(install());
    const Tree elsewhere_before = tree_of(elsewhere);

    const updater::SettledApply settled = updater::settle_unfinished_apply(install());

    EXPECT_EQ(settled.action, SettleAction::refused);
    EXPECT_EQ(settled.level, "ERROR");
    EXPECT_NE(settled.message.find("n'est pas un dossier ordinaire"), std::string::npos)
        << settled.message;
    EXPECT_EQ(tree_of(install()), install_before);
    EXPECT_EQ(tree_of(elsewhere), elsewhere_before);
    EXPECT_FALSE(fs::exists(backups()));
}

// A rollback copy that lacks an entry the record says existed: that entry is left as it stands
// (never removed with nothing to put back), and the record stays for the next start.
TEST_F(UnfinishedApply, AnEntryMissingFromTheRollbackCopyIsKeptAndTriedAgain) {
    lay_previous(install());
    lay_new_server(install());
    lay_added(install());
    fs::create_directories(rollback_copy());
    lay_record(install(), "copying");

    const updater::SettledApply settled = updater::settle_unfinished_apply(install());

    EXPECT_EQ(settled.action, SettleAction::failed);
    EXPECT_EQ(settled.level, "ERROR");
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "new node");
    EXPECT_EQ(read_bytes(install() / "quarvix-updater"), "old helper");
    EXPECT_FALSE(fs::exists(install() / "added.txt"));  // brought: nothing to put back
    EXPECT_TRUE(fs::exists(install() / ".quarvix-update" / "apply.json"));
    EXPECT_NE(log_.str().find("[ERROR] [UPDATE] Restauration impossible de quarvix-server"),
              std::string::npos)
        << log_.str();

    // The next start, with the copy back in place, finishes the rollback.
    lay_previous(rollback_copy());
    EXPECT_EQ(updater::settle_unfinished_apply(install()).action, SettleAction::rolled_back);
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "old node");
    EXPECT_FALSE(fs::exists(install() / ".quarvix-update"));
}

// What the helper writes is what a later start reads back.
TEST_F(UnfinishedApply, TheRecordReadsBackAsWritten) {
    fs::create_directories(install() / ".quarvix-update");
    const updater::ApplyRecord written{"1.2.0-rc.1",
                                       updater::ApplyStage::copied,
                                       {{"quarvix-server", true}, {"nouveau dossier é", false}}};

    updater::write_apply_record(install(), written);
    const std::optional<updater::ApplyRecord> read = updater::read_apply_record(install());

    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, written.version);
    EXPECT_EQ(read->stage, written.stage);
    ASSERT_EQ(read->entries.size(), 2u);
    EXPECT_EQ(read->entries[1].name, "nouveau dossier é");
    EXPECT_FALSE(read->entries[1].existed_before);
    EXPECT_TRUE(read->entries[0].existed_before);
    // Written through a temporary file that is gone once renamed.
    EXPECT_EQ(tree_of(install() / ".quarvix-update").size(), 1u);
}

}  // namespace
}  // namespace update_test
