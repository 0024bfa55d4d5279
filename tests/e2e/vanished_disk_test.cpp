// The real quarvix-server with its storage on a disk that vanishes: a bind mount in a mount
// namespace of the test's own (the node is started inside it), taken away while the node runs
// or before it starts. The node never makes the root or its vault folder again and writes
// nothing to the file system below: tasks fail with a clear text (not as integrity incidents),
// the page shows a danger alert, and once the disk is back work resumes by itself and every
// blob stored before comes back intact. Skipped, with the reason, where the machine does not
// allow a mount namespace (it needs root or CAP_SYS_ADMIN).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "e2e/fault_stage.hpp"

namespace {

namespace fs = std::filesystem;

class VanishedDisk : public e2e::FaultStage {
  protected:
    void SetUp() override {
        // Only this test process (and the node it starts) sees the mounts made here.
        if (::unshare(CLONE_NEWNS) != 0) {
            GTEST_SKIP() << "no mount namespace of our own here (needs root or CAP_SYS_ADMIN): "
                         << std::strerror(errno);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "cannot make the mounts private: " << std::strerror(errno);
        }
        FaultStage::SetUp();
        disk_ = root_ / "disque-reel";
        mount_point_ = root_ / "montage";
        fs::create_directories(disk_);
        fs::create_directories(mount_point_);
    }

    void TearDown() override {
        stop_node();
        if (mounted_) {
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        }
        FaultStage::TearDown();
    }

    void plug() {
        ASSERT_EQ(::mount(disk_.c_str(), mount_point_.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        mounted_ = true;
    }

    void unplug() {
        ASSERT_EQ(::umount2(mount_point_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        mounted_ = false;
    }

    // The platform's profile names `root` as the storage directory.
    void use_root(const fs::path& root) {
        sim_->model().set_profile_members({{"repertoire_stockage", root.string()}});
    }

    long long store_and_wait(const std::string& blob_id) {
        const long long id = queue_store(blob_id, 96 * 1024);
        EXPECT_TRUE(wait_until([&] { return task_finished(id); })) << blob_id;
        return id;
    }

    std::string failure_of(long long id) const {
        for (const support::Json& failed : sim_->model().failed_tasks()) {
            if (failed["task"]["id"] == id) {
                return support::as_text(failed["report"]["erreur"]);
            }
        }
        return "";
    }

    // While the disk is away: a store and a return fail with `text`, nothing lands below the
    // mount point, no integrity incident is reported, and the page says why.
    void expect_tasks_fail_without_writing(const std::string& text) {
        const long long store = queue_store("pendant-absence", 64 * 1024);
        const long long give_back = sim_->model().queue_task(
            {{"type_operation", "recuperer_blob"}, {"identifiant_blob", "avant-1"}});
        ASSERT_TRUE(wait_until([&] { return task_finished(store) && task_finished(give_back); }));
        EXPECT_NE(failure_of(store).find(text), std::string::npos) << failure_of(store);
        EXPECT_NE(failure_of(give_back).find(text), std::string::npos) << failure_of(give_back);
        EXPECT_TRUE(fs::is_empty(mount_point_)) << "something was written below the mount point";
        EXPECT_TRUE(sim_->model().security_events().empty());
        const std::string page = dashboard("/").second;
        EXPECT_NE(page.find("alert alert-danger"), std::string::npos);
        EXPECT_NE(page.find(text), std::string::npos);
        expect_node_healthy();
    }

    fs::path disk_;
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_F(VanishedDisk, TheRootVanishesWhileTheNodeRuns) {
    plug();
    fs::create_directory(mount_point_ / "stockage");
    use_root(mount_point_ / "stockage");
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    store_and_wait("avant-1");
    store_and_wait("avant-2");
    ASSERT_TRUE(fs::is_directory(disk_ / "stockage" / ".qvix-vault"));

    unplug();
    ASSERT_TRUE(journal_shows("Il contenait le coffre du nœud"));
    expect_tasks_fail_without_writing("Répertoire de stockage introuvable");

    plug();
    ASSERT_TRUE(journal_shows("Répertoire de stockage de nouveau utilisable"));
    expect_confirmed_blobs_intact();
    expect_node_healthy();
}

TEST_F(VanishedDisk, TheVaultFolderVanishesFromAMountPointRoot) {
    // The root is the mount point itself: once the disk goes, an empty folder is left.
    plug();
    use_root(mount_point_);
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    store_and_wait("avant-1");
    ASSERT_TRUE(fs::is_directory(disk_ / ".qvix-vault"));

    unplug();
    ASSERT_TRUE(journal_shows("Coffre introuvable dans le répertoire de stockage"));
    expect_tasks_fail_without_writing("Coffre introuvable dans le répertoire de stockage");

    plug();
    ASSERT_TRUE(journal_shows("Répertoire de stockage de nouveau utilisable"));
    expect_confirmed_blobs_intact();
}

TEST_F(VanishedDisk, ANodeThatStartsWithoutItsDiskCreatesNothing) {
    // The root lies in a folder of the disk: without the disk, its parent is missing too.
    plug();
    fs::create_directories(mount_point_ / "quarvix" / "stockage");
    use_root(mount_point_ / "quarvix" / "stockage");
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    store_and_wait("avant-1");
    stop_node();

    unplug();
    start_node();
    ASSERT_TRUE(journal_shows("n&#39;existe pas non plus"));
    expect_tasks_fail_without_writing("Répertoire de stockage introuvable");

    plug();
    ASSERT_TRUE(journal_shows("Répertoire de stockage de nouveau utilisable"));
    expect_confirmed_blobs_intact();
}

}  // namespace
