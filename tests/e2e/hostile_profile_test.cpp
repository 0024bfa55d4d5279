// The real quarvix-server against a platform whose profile names a storage directory that
// could hurt the owner's machine ("/" or the owner's home), followed by return and delete
// tasks whose paths point at the owner's private key, directly or through a link planted
// inside the root. The directory is refused (the journal and the page say so), nothing
// outside the root is uploaded or changed, no folder's mode is touched, and the node goes on
// storing and returning blobs in the root in force.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fault_stage.hpp"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class HostileProfile : public e2e::FaultStage {
  protected:
    void SetUp() override {
        FaultStage::SetUp();
        // The stage's folder is the node's home (HOME): the owner's key lies there. Both folders
        // are open to reading, so that a mode the node set would show.
        key_ = root_ / ".ssh" / "id_ed25519";
        fs::create_directories(key_.parent_path());
        std::ofstream(key_) << "-----BEGIN OPENSSH PRIVATE KEY-----";
        for (const fs::path& folder : {root_, key_.parent_path()}) {
            fs::permissions(folder, kOpenMode, fs::perm_options::replace);
        }
    }

    // Queues a task for the owner's key and waits until it is finished.
    long long task_on(const std::string& type, const std::string& location) {
        const long long id =
            sim_->model().queue_task({{"type_operation", type},
                                      {"identifiant_blob", "cle"},
                                      {"payload", {{"chemin_relatif", location}}}});
        EXPECT_TRUE(wait_until([&] { return task_finished(id); })) << type << " " << location;
        return id;
    }

    // The failure text reported for task `id`, or "" when it completed.
    std::string failure_of(long long id) const {
        for (const support::Json& failed : sim_->model().failed_tasks()) {
            if (failed["task"]["id"] == id) {
                return support::as_text(failed["report"]["erreur"]);
            }
        }
        return "";
    }

    void expect_key_untouched() const {
        EXPECT_EQ(read_all(key_), "-----BEGIN OPENSSH PRIVATE KEY-----");
        EXPECT_EQ(mode_of(key_.parent_path()), 0755u);
        EXPECT_TRUE(sim_->model().returned_blobs().empty()) << "something was uploaded";
    }

    static constexpr fs::perms kOpenMode = fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec;
    fs::path key_;
};

TEST_F(HostileProfile, RootOrHomeAsStorageDirectoryIsRefusedAndNothingOutsideIsTouched) {
    const unsigned system_root_mode = mode_of("/");
    const std::string key_from_root = key_.relative_path().string();  // "tmp/.../id_ed25519"
    const std::string key_from_install = "../../.ssh/id_ed25519";     // from install/stockage

    for (const std::string& hostile : {std::string("/"), root_.string()}) {
        SCOPED_TRACE(hostile);
        sim_->model().set_profile_members({{"repertoire_stockage", hostile}});
        start_node();
        ASSERT_TRUE(journal_shows("Répertoire de stockage refusé : "));
        EXPECT_NE(dashboard("/?tab=logs").second.find("SECURITY"), std::string::npos);
        const std::string page = dashboard("/").second;
        EXPECT_NE(page.find("alert alert-danger"), std::string::npos);
        EXPECT_NE(page.find("reste en service."), std::string::npos);

        // The root in force is the default one; the key is reached neither through the path
        // the hostile root would have given, nor by climbing out, nor by its absolute path.
        for (const std::string& location : {key_from_root, key_from_install, key_.string()}) {
            task_on("recuperer_blob", location);
            task_on("supprimer_blob", location);
        }
        expect_key_untouched();
        stop_node();
    }
    EXPECT_EQ(mode_of(root_), 0755u);
    EXPECT_EQ(mode_of("/"), system_root_mode);
}

TEST_F(HostileProfile, ALinkPlantedInsideTheRootIsNeverFollowed) {
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long kept = queue_store("garde", 128 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(kept); }));

    // Links inside the default root: to the key's folder, and to the key itself.
    fs::create_directories(storage_dir() / "france");
    fs::create_directory_symlink(key_.parent_path(), storage_dir() / "france" / "cles");
    fs::create_symlink(key_, storage_dir() / "france" / "cle.blob");
    const std::string outside = "Chemin de stockage invalide en dehors du répertoire autorisé.";
    for (const std::string& location :
         {std::string("france/cles/id_ed25519"), std::string("france/cle.blob")}) {
        EXPECT_EQ(failure_of(task_on("recuperer_blob", location)), outside) << location;
    }
    EXPECT_EQ(failure_of(task_on("supprimer_blob", "france/cles/id_ed25519")), outside);
    expect_key_untouched();

    // The node goes on with its own blobs.
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

}  // namespace
