// The real quarvix-server with its storage on a disk that vanishes: a bind mount in a mount
// namespace of the test's own (the node is started inside it), taken away while the node runs
// or before it starts, with no /etc/fstab entry to tell. The node never makes the root or its
// vault folder again and writes nothing to the file system below, even when it restarts while
// the disk is away (it remembers where its vault was, and the vault's id, in its state folder):
// tasks fail with a clear text (not as integrity incidents), heartbeats announce no free space,
// the page shows a danger alert, and once the disk is back work resumes by itself and every
// blob stored before comes back intact. Skipped, with the reason, where the machine does not
// allow a mount namespace (it needs root or CAP_SYS_ADMIN).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/fault_stage.hpp"
#include "support/json_parse.hpp"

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

    void plug(const fs::path& disk) {
        ASSERT_EQ(::mount(disk.c_str(), mount_point_.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        mounted_ = true;
    }
    void plug() { plug(disk_); }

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

    // Heartbeats come often enough for a test to see the next one.
    void start_node_with_quick_heartbeats() { start_node({"QUARVIX_HEARTBEAT_INTERVAL=5"}); }

    // Waits until the latest heartbeat announces no free space at all.
    bool heartbeats_announce_no_space() const {
        return wait_until([&] {
            const auto heartbeats = sim_->requests_to("/api/servers/heartbeat");
            if (heartbeats.empty()) {
                return false;
            }
            try {
                const support::Json body = support::parse_json(heartbeats.back().body);
                const support::Json* free_space = support::member(body, "espace_libre_go");
                return free_space != nullptr && *free_space == 0;
            } catch (const std::exception&) {
                return false;
            }
        });
    }

    // Every path below `dir`, to show that nothing was written there.
    static std::vector<std::string> tree_of(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            names.push_back(entry.path().lexically_relative(dir).string());
        }
        std::sort(names.begin(), names.end());
        return names;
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

TEST_F(VanishedDisk, ANodeRestartedWhileItsDiskIsAwayCreatesNothingUnderTheMountPoint) {
    // The root lies directly on the disk: without the disk, its parent is the empty mount point,
    // which exists on the system disk.
    plug();
    fs::create_directory(mount_point_ / "stockage");
    use_root(mount_point_ / "stockage");
    start_node_with_quick_heartbeats();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    store_and_wait("avant-1");
    store_and_wait("avant-2");
    ASSERT_TRUE(fs::is_regular_file(disk_ / "stockage" / ".qvix-vault" / "vault-id"));
    ASSERT_TRUE(fs::is_regular_file(root_ / ".local/state/quarvix-server/vault-location.json"));
    stop_node();

    unplug();
    start_node_with_quick_heartbeats();
    ASSERT_TRUE(journal_shows("Il contenait le coffre du nœud"));
    expect_tasks_fail_without_writing("Répertoire de stockage introuvable");
    EXPECT_TRUE(heartbeats_announce_no_space());

    plug();
    ASSERT_TRUE(journal_shows("Répertoire de stockage de nouveau utilisable"));
    expect_confirmed_blobs_intact();
    expect_node_healthy();
}

TEST_F(VanishedDisk, ARestartWithTheMountPointEmptyOrAnotherVaultMountedWritesNothing) {
    // The root is the mount point itself: without the disk, an empty folder stands there.
    plug();
    use_root(mount_point_);
    start_node_with_quick_heartbeats();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    store_and_wait("avant-1");
    ASSERT_TRUE(fs::is_regular_file(disk_ / ".qvix-vault" / "vault-id"));
    stop_node();

    unplug();
    start_node_with_quick_heartbeats();
    ASSERT_TRUE(journal_shows("Coffre introuvable dans le répertoire de stockage"));
    expect_tasks_fail_without_writing("Répertoire de stockage introuvable");
    EXPECT_TRUE(heartbeats_announce_no_space());

    // Another disk, with a vault of its own, is mounted in its place: it is not the node's.
    const fs::path other_disk = root_ / "autre-disque";
    fs::create_directories(other_disk / ".qvix-vault" / "objects");
    std::ofstream(other_disk / ".qvix-vault" / "vault-id") << "un-autre-coffre\n";
    const std::vector<std::string> other_before = tree_of(other_disk);
    plug(other_disk);
    ASSERT_TRUE(journal_shows("n&#39;est pas celui du nœud"));
    const long long store = queue_store("sur-autre-disque", 64 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(store); }));
    EXPECT_NE(failure_of(store).find("Répertoire de stockage introuvable"), std::string::npos)
        << failure_of(store);
    EXPECT_EQ(tree_of(other_disk), other_before) << "something was written to the other disk";
    EXPECT_TRUE(sim_->model().security_events().empty());
    unplug();

    plug();
    ASSERT_TRUE(journal_shows("Répertoire de stockage de nouveau utilisable"));
    expect_confirmed_blobs_intact();
    expect_node_healthy();
}

}  // namespace
