// The sweep of killed writers' leftovers (support/leftover_sweep): only the writer's own names,
// only regular files or its own folders, never through a link, never what this process made;
// and the vault's sweep of the older index's temporary files at its first opening.
#include "support/leftover_sweep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/file_bytes.hpp"
#include "common/leftovers.hpp"
#include "common/portable.hpp"
#include "support/crypto.hpp"
#include "vault/legacy_index.hpp"
#include "vault/local_vault.hpp"

namespace {
namespace fs = std::filesystem;
using support::files::leftover_cutoff;
using test_support::make_old;
using test_support::names_in;
using test_support::plant_old_file;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr const char* PREFIX = "qvix-test-";
constexpr const char* SUFFIX = ".tmp";

class LeftoverSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        swept_ = scratch_.path() / "swept";
        outside_ = scratch_.path() / "outside";
        fs::create_directories(swept_);
        fs::create_directories(outside_);
        plant_old_file(outside_ / "precious", "keep me");
    }

    // A folder with files, a nested folder and, where links can be made, a link out of it.
    void plant_old_tree(const fs::path& top) {
        fs::create_directories(top / "payload" / "data");
        write_bytes(top / "payload" / "quarvix-server", "extracted");
        write_bytes(top / "payload" / "data" / "ca-bundle.pem", "extracted");
#ifndef _WIN32
        fs::create_directory_symlink(outside_, top / "payload" / "link-out");
        fs::create_symlink(outside_ / "precious", top / "payload" / "file-link-out");
#endif
        make_old(top / "payload" / "data");
        make_old(top / "payload");
        make_old(top);
    }

    void expect_outside_untouched() const {
        EXPECT_EQ(read_bytes(outside_ / "precious"), "keep me");
        EXPECT_EQ(names_in(outside_), std::set<std::string>{"precious"});
    }

    test_support::TemporaryFolder scratch_{"qvix-sweep-test-"};
    fs::path swept_;
    fs::path outside_;
};

TEST_F(LeftoverSweep, TakesOnlyOldRegularFilesOfTheWritersOwnName) {
    const std::string random = support::crypto::random_hex(16);
    const std::set<std::string> leftovers = {std::string(PREFIX) + random + SUFFIX,
                                             std::string(PREFIX) + "x" + SUFFIX};
    for (const std::string& name : leftovers) {
        plant_old_file(swept_ / name);
    }
    // Each kept for one reason only.
    std::set<std::string> kept = {
        std::string(PREFIX) + SUFFIX,                      // no random part
        std::string(PREFIX) + random + ".enc",             // another suffix
        "other-" + std::string(PREFIX) + random + SUFFIX,  // another prefix
        "qvix-history" + random + SUFFIX,                  // prefix without its dash
        "notifications.json",                              // the record itself
    };
    for (const std::string& name : kept) {
        plant_old_file(swept_ / name);
    }
    // Made by this process: a concurrent writer's file.
    const std::string fresh = std::string(PREFIX) + "fresh" + SUFFIX;
    write_bytes(swept_ / fresh, "in use");
    kept.insert(fresh);
    // Not a regular file.
    const std::string folder = std::string(PREFIX) + "folder" + SUFFIX;
    fs::create_directory(swept_ / folder);
    write_bytes(swept_ / folder / "inside", "inside");
    make_old(swept_ / folder);
    kept.insert(folder);
#ifndef _WIN32
    // A link of the right name and age: kept, and what it points to too.
    const std::string link = std::string(PREFIX) + "link" + SUFFIX;
    fs::create_symlink(outside_ / "precious", swept_ / link);
    make_old(swept_ / link);
    kept.insert(link);
    // Another account's file (only root can make one).
    if (::geteuid() == 0) {
        const std::string foreign = std::string(PREFIX) + "foreign" + SUFFIX;
        plant_old_file(swept_ / foreign);
        ASSERT_EQ(::lchown((swept_ / foreign).c_str(), 65534, 65534), 0);
        kept.insert(foreign);
    }
#endif

    EXPECT_EQ(support::files::sweep_leftover_files(swept_, PREFIX, SUFFIX, leftover_cutoff()),
              leftovers.size());

    EXPECT_EQ(names_in(swept_), kept);
    EXPECT_EQ(read_bytes(swept_ / fresh), "in use");
    EXPECT_EQ(read_bytes(swept_ / folder / "inside"), "inside");
    expect_outside_untouched();
}

TEST_F(LeftoverSweep, TakesOldFoldersOfTheWritersOwnNameWholeWithoutFollowingLinks) {
    const std::string prefix = "stockage-update-";
    const std::string leftover = prefix + support::crypto::random_hex(8);
    plant_old_tree(swept_ / leftover);

    std::set<std::string> kept = {"stockage-updater", prefix + "fresh", prefix + "file"};
    plant_old_tree(swept_ / "stockage-updater");                      // the prefix without its dash
    fs::create_directories(swept_ / (prefix + "fresh") / "payload");  // this process's own
    plant_old_file(swept_ / (prefix + "file"));                       // not a folder
#ifndef _WIN32
    // A link of the right name to an old folder: neither it nor its target is taken.
    fs::create_directory_symlink(outside_, swept_ / (prefix + "link"));
    make_old(swept_ / (prefix + "link"));
    kept.insert(prefix + "link");
    if (::geteuid() == 0) {
        const fs::path foreign = swept_ / (prefix + "foreign");
        plant_old_tree(foreign);
        ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
        kept.insert(prefix + "foreign");
    }
#endif

    EXPECT_EQ(support::files::sweep_leftover_folders(swept_, prefix, leftover_cutoff()), 1u);

    EXPECT_EQ(names_in(swept_), kept);
    EXPECT_TRUE(fs::exists(swept_ / "stockage-updater" / "payload" / "quarvix-server"));
    EXPECT_TRUE(fs::exists(swept_ / (prefix + "fresh") / "payload"));
    expect_outside_untouched();
}

TEST_F(LeftoverSweep, AFolderThatCannotBeListedIsNoError) {
    EXPECT_EQ(
        support::files::sweep_leftover_files(swept_ / "missing", PREFIX, SUFFIX, leftover_cutoff()),
        0u);
    EXPECT_EQ(support::files::sweep_leftover_folders(swept_ / "missing", PREFIX, leftover_cutoff()),
              0u);
}

TEST(LeftoverCutoff, IsBeforeThisProcessMadeAnything) {
    // What the test process writes now is after the cut-off, whatever the file system's clock.
    test_support::TemporaryFolder scratch("qvix-sweep-test-");
    write_bytes(scratch.path() / "now", "x");
    const std::optional<support::files::LeftoverEntryFacts> facts =
        support::files::leftover_entry_facts(scratch.path() / "now");
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->kind, support::files::LeftoverEntryFacts::Kind::regular_file);
    EXPECT_TRUE(facts->owned_by_this_account);
    EXPECT_GT(facts->last_change, leftover_cutoff());
    EXPECT_LT(leftover_cutoff(), support::files::LeftoverClock::now());
}

// The older index's temporary files go at the vault's first opening in the process; the
// vault's own files and foreign names stay.
TEST(VaultIndexLeftovers, AreSweptAtTheVaultsFirstOpening) {
    test_support::TemporaryFolder scratch("qvix-sweep-test-");
    const fs::path root = scratch.path() / "storage";
    const std::string key = support::crypto::base64_encode(support::crypto::random_bytes(32));
    vault::LocalVault(root, key, 4);  // lays the folders out
    const fs::path vault_dir = root / ".qvix-vault";
    const std::string prefix(vault::VAULT_INDEX_TEMP_PREFIX);
    const std::string suffix(vault::VAULT_INDEX_TEMP_SUFFIX);
    plant_old_file(vault_dir / (prefix + support::crypto::random_hex(16) + suffix));
    plant_old_file(vault_dir / (prefix + support::crypto::random_hex(16) + suffix));
    const std::set<std::string> before = names_in(vault_dir);
    const std::string fresh = prefix + support::crypto::random_hex(16) + suffix;
    write_bytes(vault_dir / fresh, "being written");
    const std::string foreign_suffix = prefix + "1" + ".tmp";
    const std::string foreign_prefix = "old-" + prefix + "1" + suffix;
    plant_old_file(vault_dir / foreign_suffix);
    plant_old_file(vault_dir / foreign_prefix);

    vault::LocalVault vault(root, key, 4);
    EXPECT_FALSE(vault.has_blob("blob-1"));

    // The index database's files aside, which the opening may have made.
    const auto without_database = [&](const std::set<std::string>& names) {
        std::set<std::string> out;
        for (const std::string& name : names) {
            if (!name.starts_with("index.db")) {
                out.insert(name);
            }
        }
        return out;
    };
    std::set<std::string> expected;
    for (const std::string& name : without_database(before)) {
        if (!name.starts_with(prefix)) {
            expected.insert(name);  // the vault's own folders and files
        }
    }
    expected.insert({fresh, foreign_suffix, foreign_prefix});
    EXPECT_EQ(without_database(names_in(vault_dir)), expected);
}

}  // namespace
