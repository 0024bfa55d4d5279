#include "node_state/legacy_config.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;

class LegacyConfigPurge : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvix-legacy-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        config_ = base_ / "config";
    }
    void TearDown() override {
        std::error_code error;
        fs::permissions(config_ / "updates" / "locked", fs::perms::owner_all, error);
        fs::remove_all(base_, error);
    }
    void write(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    fs::path base_, config_;
};

TEST_F(LegacyConfigPurge, NoFolderIsNoError) {
    purge_legacy_local_config_dir(base_);
    EXPECT_TRUE(fs::exists(base_));
    EXPECT_FALSE(fs::exists(config_));
}

TEST_F(LegacyConfigPurge, KnownFilesGoAndEmptyFolderGoes) {
    for (const char* name : {"resources.json", "role_config.json", "user_config.json",
                             "runtime_state.json", "server_credentials.json", "server.log"}) {
        write(config_ / name);
    }
    write(config_ / "updates" / "a" / "b" / "pkg.zip");
    write(config_ / "updates" / "manifest.json");
    fs::create_directories(config_ / "updates" / "empty");
    purge_legacy_local_config_dir(base_);
    EXPECT_FALSE(fs::exists(config_));
}

TEST_F(LegacyConfigPurge, UnrelatedFileKeepsItselfAndTheFolder) {
    write(config_ / "server.log");
    write(config_ / "notes.txt");
    write(config_ / "sub" / "keep.json");
    purge_legacy_local_config_dir(base_);
    EXPECT_FALSE(fs::exists(config_ / "server.log"));
    EXPECT_TRUE(fs::exists(config_ / "notes.txt"));
    EXPECT_TRUE(fs::exists(config_ / "sub" / "keep.json"));
}

TEST_F(LegacyConfigPurge, LinksInsideUpdatesNeverReachTheirTargets) {
    write(base_ / "outside" / "precious.txt");
    write(config_ / "updates" / "pkg.zip");
    fs::create_symlink(base_ / "outside" / "precious.txt", config_ / "updates" / "to-file");
    fs::create_directory_symlink(base_ / "outside", config_ / "updates" / "to-dir");
    purge_legacy_local_config_dir(base_);
    EXPECT_TRUE(fs::exists(base_ / "outside" / "precious.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(config_ / "updates" / "to-file")));
    EXPECT_FALSE(fs::exists(config_ / "updates" / "pkg.zip"));
    // A link to a directory is not a file: it stays, and with it the folders above it.
    EXPECT_TRUE(fs::is_symlink(config_ / "updates" / "to-dir"));
}

// Runs the purge as an unprivileged user when the test runs as root, who ignores directory
// permissions: the tree is handed to "nobody" and a child process drops to it.
void purge_without_privileges(const fs::path& base) {
    if (geteuid() != 0) {
        purge_legacy_local_config_dir(base);
        return;
    }
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chown(base.c_str(), kNobody, kNobody), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(3);
        }
        purge_legacy_local_config_dir(base);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LegacyConfigPurge, LockedEntryStaysWithItsParentsAndTheRestGoes) {
    write(config_ / "updates" / "locked" / "inner.bin");
    write(config_ / "updates" / "free" / "deep" / "file.bin");
    write(config_ / "updates" / "top.bin");
    write(config_ / "server.log");
    // A folder without write permission: the file inside it cannot be removed.
    fs::permissions(config_ / "updates" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    purge_without_privileges(base_);
    EXPECT_TRUE(fs::exists(config_ / "updates" / "locked" / "inner.bin"));
    EXPECT_FALSE(fs::exists(config_ / "updates" / "free"));
    EXPECT_FALSE(fs::exists(config_ / "updates" / "top.bin"));
    EXPECT_FALSE(fs::exists(config_ / "server.log"));
}

}  // namespace
}  // namespace tunnel_client
