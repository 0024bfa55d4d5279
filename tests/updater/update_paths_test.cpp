// Where the update folders lie: the service's own directories first, else a folder of the
// user's own in the temporary directory; and the checks that keep another account out of it.
#include "updater/update_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "update_fixtures.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// Checks which update folder is chosen and when an existing one is refused. Table rows pair the
// sources of the choice with the path expected from them, and one parameterised test compares the
// two. The ownership test works on disk instead: it points the update locations at a scratch
// folder, then asks for a subfolder through them.
struct FolderCase {
    std::string label;
    updater::UpdateFolderSources sources;
    fs::path expected;
};

class DefaultUpdateFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DefaultUpdateFolder, BelongsToTheNodesUserAlone) {
    const FolderCase& c = GetParam();
    EXPECT_EQ(updater::_default_updates_dir(c.sources), c.expected) << c.label;
}

// The sources read in order as state directory, runtime directory, temporary directory and user
// id. With both service directories set, the state one wins. "/var/lib/a:/var/lib/b" is cut at the
// colon, and the relative "var/lib/x" is passed over, which leaves /tmp with the id 998. An empty
// id drops the suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultUpdateFolder,
    ::testing::Values(FolderCase{"temporary directory, named after the user",
                                 {"", "", "/tmp", "1000"},
                                 "/tmp/quarvix-updater-1000"},
                      FolderCase{"root gets a folder of its own too",
                                 {"", "", "/tmp", "0"},
                                 "/tmp/quarvix-updater-0"},
                      FolderCase{"the service's state directory",
                                 {"/var/lib/quarvix-server", "/run/quarvix-server", "/tmp", "998"},
                                 "/var/lib/quarvix-server/quarvix-updater"},
                      FolderCase{"the first of several state directories",
                                 {"/var/lib/a:/var/lib/b", "", "/tmp", "998"},
                                 "/var/lib/a/quarvix-updater"},
                      FolderCase{"the runtime directory when there is no state directory",
                                 {"", "/run/quarvix-server", "/tmp", "998"},
                                 "/run/quarvix-server/quarvix-updater"},
                      FolderCase{"a relative directory is not the service's",
                                 {"var/lib/x", "", "/tmp", "998"},
                                 "/tmp/quarvix-updater-998"},
                      FolderCase{"no user id (Windows): the per-user temporary directory",
                                 {"", "", "C:/Users/a/AppData/Local/Temp", ""},
                                 "C:/Users/a/AppData/Local/Temp/quarvix-updater"}));

// The checks themselves still hold in the chosen folder: one that another account owns is
// refused (and stays untouched) rather than used.
TEST(UpdateFolderChecks, AFolderOwnedByAnotherAccountIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another account needs root";
    }
    ScratchDir scratch;
    const fs::path updates = scratch / "updates";
    fs::create_directories(updates);
    // An ASSERT, because a folder still owned by root would make the refusal below meaningless.
    ASSERT_EQ(::chown(updates.c_str(), 65534, 65534), 0);
    // Set explicitly so that the umask cannot alter the mode compared at the end.
    fs::permissions(updates, static_cast<fs::perms>(0755), fs::perm_options::replace);
    // Must come before DOWNLOADS_DIR() is read, since that path is derived from the locations set
    // here.
    updater::use_update_locations(updates, {});

    EXPECT_THROW(updater::_ensure_dir(updater::DOWNLOADS_DIR()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(updates / "downloads"));
    // An unchanged mode shows that the refusal did not first tighten the foreign folder.
    EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

}  // namespace
}  // namespace update_test
