// The update helper's file steps on the system the tests run on: finding the payload by the
// executables' names (with ".exe" on Windows), backing up and replacing installed files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/file_bytes.hpp"
#include "common/portable.hpp"
#include "runtime_paths.hpp"
#include "updater/helper_steps.hpp"
#include "updater/update_paths.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// Checks the update helper's file steps on small trees made for each test: finding the payload
// root, backing up the installed files, then copying the payload over them. SetUp points the
// update locations into the temporary folder before any step runs, and creates the install and
// extraction folders that the steps take as arguments. The tests write short marker texts into
// both trees and read them back to see which side each file came from.
class UpdateSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        use_update_locations(folder_ / "updates", {});
        fs::create_directories(install());
        fs::create_directories(extraction());
    }

    fs::path install() const { return folder_ / "install"; }
    fs::path extraction() const { return folder_ / "payload"; }

    test_support::TemporaryFolder folder_;
};

TEST_F(UpdateSteps, PayloadIsFoundByTheExecutablesNames) {
    // Two levels below the extraction root, holding only the updater, so the search has to descend
    // and accept that name alone.
    const fs::path nested = extraction() / "serveur-stockage-1.2.0" / "bin";
    fs::create_directories(nested);
    write_bytes(nested / runtime_paths::updater_executable_name(), "helper");
    EXPECT_EQ(_locate_payload_root(extraction()), nested);
    // The node's own name, directly in the extraction root, wins.
    write_bytes(extraction() / runtime_paths::app_executable_name(), "node");
    EXPECT_EQ(_locate_payload_root(extraction()), extraction());
}

TEST_F(UpdateSteps, BackupThenCopyReplacesOnlyWhatThePayloadBrings) {
    const std::string node = runtime_paths::app_executable_name();
    write_bytes(install() / node, "old node");
    fs::create_directories(install() / "data");
    write_bytes(install() / "data" / "ca-bundle.pem", "old bundle");
    // The payload has no such file, so this one shows that folders are merged and not replaced as
    // a whole.
    write_bytes(install() / "data" / "local.txt", "kept");
    fs::create_directories(install() / "stockage");
    // The payload carries the same path with other content, so both steps must leave out
    // "stockage": no copy in the backup and no overwrite in the install.
    write_bytes(install() / "stockage" / "blob", "owner data");

    write_bytes(extraction() / node, "new node");
    fs::create_directories(extraction() / "data");
    write_bytes(extraction() / "data" / "ca-bundle.pem", "new bundle");
    fs::create_directories(extraction() / "stockage");
    write_bytes(extraction() / "stockage" / "blob", "payload must not reach this");

    // The backup has to come first. After the copy, the install already holds "new node", and the
    // old program could no longer be saved.
    const fs::path backup = _backup_current_files(install(), extraction());
    _copy_payload_tree(extraction(), install());

    EXPECT_EQ(read_bytes(backup / node), "old node");
    EXPECT_EQ(read_bytes(backup / "data" / "ca-bundle.pem"), "old bundle");
    EXPECT_FALSE(fs::exists(backup / "stockage"));
    EXPECT_EQ(read_bytes(install() / node), "new node");
    EXPECT_EQ(read_bytes(install() / "data" / "ca-bundle.pem"), "new bundle");
    EXPECT_EQ(read_bytes(install() / "data" / "local.txt"), "kept");
    EXPECT_EQ(read_bytes(install() / "stockage" / "blob"), "owner data");
}

}  // namespace
}  // namespace updater
