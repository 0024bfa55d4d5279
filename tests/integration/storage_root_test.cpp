// The storage root against the platform simulator over real TLS: a profile that names a
// dangerous storage directory is not applied (the root in force stays, the journal and the
// dashboard's alerts say why), links planted inside the root never lead a task out of it, and
// a root whose disk vanishes is never made again: tasks fail with a clear text (not as
// integrity incidents) until it is back, and then every blob returns intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_fixture.hpp"
#include "machine/snapshot.hpp"
#include "support/crypto.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class StorageRootAgainstThePlatform : public testing::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        temp_dir_ = work_dir_ / "tmp";
        home_ = work_dir_ / "home" / "proprietaire";
        fs::create_directories(temp_dir_);
        fs::create_directories(home_ / ".ssh");
        std::ofstream(home_ / ".ssh" / "id_ed25519") << "CLE PRIVEE";
        ::setenv("TMPDIR", temp_dir_.c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        if (old_home_.empty()) {
            ::unsetenv("HOME");
        } else {
            ::setenv("HOME", old_home_.c_str(), 1);
        }
        AgentFixture::TearDown();
    }

    fs::path root() const { return work_dir_ / "stockage"; }

    static Json snapshot() {
        return Json{{"zone_stockage", "france"}, {"adresse_mac", "AA:BB:CC:DD:EE:02"}};
    }
    bool process() { return client()._process_one_task(load_node_config(), snapshot()); }

    long long queue(const std::string& type, const std::string& blob_id, Json payload = nullptr,
                    const std::string& body = "") {
        Json task = {{"type_operation", type}, {"identifiant_blob", blob_id}};
        if (!payload.is_null()) {
            task["payload"] = payload;
        }
        return body.empty() ? sim_->model().queue_task(task) : sim_->model().queue_task(task, body);
    }

    std::string last_failure() const {
        return sim_->model().failed_tasks().back()["report"]["erreur"];
    }

    fs::path temp_dir_;
    fs::path home_;
    std::string old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
};

TEST_F(StorageRootAgainstThePlatform, AProfileNamingADangerousDirectoryIsNotApplied) {
    const std::string in_force = load_node_config()["storage_directory"];
    for (const std::string& hostile : {std::string("/"), home_.string(), std::string("~"),
                                       work_dir_.string(), std::string("/etc")}) {
        SCOPED_TRACE(hostile);
        sim_->model().set_profile_members({{"repertoire_stockage", hostile}, {"nom", "Nas"}});
        client().sync_remote_profile(true);
        EXPECT_EQ(load_node_config()["storage_directory"], in_force);
        EXPECT_EQ(load_node_config()["server_name"], "Nas");
        const Json alerts = get_server_snapshot()["alertes_stockage"];
        ASSERT_THAT(alerts, SizeIs(1));
        EXPECT_THAT(alerts[0].get<std::string>(), HasSubstr(" reste en service."));
        EXPECT_THAT(lines_with("[WARNING] [SECURITY] Répertoire de stockage refusé : "),
                    Not(IsEmpty()));
    }
    EXPECT_FALSE(fs::exists(home_ / ".qvix-vault"));

    // The platform names an acceptable folder: it is applied and the alert goes.
    const fs::path accepted = work_dir_ / "disque-donnees";
    sim_->model().set_profile_members({{"repertoire_stockage", accepted.string()}});
    client().sync_remote_profile(true);
    EXPECT_EQ(load_node_config()["storage_directory"], accepted.string());
    EXPECT_THAT(get_server_snapshot()["alertes_stockage"], IsEmpty());
}

TEST_F(StorageRootAgainstThePlatform, LinksPlantedInTheRootNeverLeadATaskOut) {
    client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x11')));
    fs::create_directories(root() / "france");
    fs::create_directory_symlink(home_ / ".ssh", root() / "france" / "cles");
    fs::create_symlink(home_ / ".ssh" / "id_ed25519", root() / "france" / "cle.blob");
    std::ofstream(root() / "france" / "cles.manifest.json")
        << Json{{"format", "segmented_blob_v1"}, {"segments", {"france/cles/id_ed25519"}}}.dump();

    const std::string outside = "Chemin de stockage invalide en dehors du répertoire autorisé.";
    for (const auto& [type, location] : std::vector<std::pair<std::string, std::string>>{
             {"recuperer_blob", "france/cles/id_ed25519"},
             {"recuperer_blob", "france/cle.blob"},
             {"recuperer_blob", "france/cles.manifest.json"},
             {"recuperer_blob", "../home/proprietaire/.ssh/id_ed25519"},
             {"recuperer_blob", "home/proprietaire/.ssh/id_ed25519"},
             {"supprimer_blob", "france/cles/id_ed25519"},
             {"supprimer_blob", "france/cles.manifest.json"},
         }) {
        SCOPED_TRACE(type + " " + location);
        queue(type, "zz", {{"chemin_relatif", location}});
        EXPECT_FALSE(process());
        if (location.rfind("home/", 0) == 0) {
            // Read below the root in force, where there is no such file.
            EXPECT_THAT(last_failure(), HasSubstr("Blob introuvable: " + root().string()));
        } else {
            EXPECT_EQ(last_failure(), outside);
        }
    }
    EXPECT_THAT(sim_->model().returned_blobs(), IsEmpty());
    EXPECT_EQ(read_all(home_ / ".ssh" / "id_ed25519"), "CLE PRIVEE");
    EXPECT_TRUE(fs::exists(root() / "france" / "cles.manifest.json"));

    // Deleting the link itself removes the link, never the key.
    queue("supprimer_blob", "zz", {{"chemin_relatif", "france/cle.blob"}});
    EXPECT_TRUE(process());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "france" / "cle.blob")));
    EXPECT_EQ(read_all(home_ / ".ssh" / "id_ed25519"), "CLE PRIVEE");
    EXPECT_TRUE(fs::is_empty(temp_dir_));
}

TEST_F(StorageRootAgainstThePlatform, AVanishedRootIsNeverMadeAgainAndItsBlobsComeBack) {
    client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x22')));
    const std::string bytes(200'000, 'q');
    const long long stored = queue("stocker_blob", "b1", nullptr, bytes);
    ASSERT_TRUE(process());
    ASSERT_THAT(sim_->model().completed_tasks(), SizeIs(1)) << stored;

    // The disk goes away: its folder disappears from under the node.
    fs::rename(root(), work_dir_ / "disque-debranche");
    for (const std::string type : {"stocker_blob", "recuperer_blob", "supprimer_blob"}) {
        queue(type, type == std::string("stocker_blob") ? "b2" : "b1", nullptr, "nouveau");
        EXPECT_FALSE(process()) << type;
        EXPECT_THAT(last_failure(), HasSubstr("Répertoire de stockage introuvable : " +
                                              root().string() + ". Il contenait le coffre"))
            << type;
    }
    EXPECT_FALSE(fs::exists(root())) << "the root was made again";
    EXPECT_THAT(sim_->model().security_events(), IsEmpty()) << "not an integrity incident";
    const Json snapshot = get_server_snapshot();
    EXPECT_EQ(snapshot["espace_libre_go"], 0);
    ASSERT_THAT(snapshot["alertes_stockage"], SizeIs(1));
    EXPECT_THAT(lines_with("[ERROR] [SYSTEM] Répertoire de stockage introuvable : "), SizeIs(1));
    EXPECT_TRUE(fs::is_empty(temp_dir_));

    // It comes back: work resumes by itself and the blob stored before is intact.
    fs::rename(work_dir_ / "disque-debranche", root());
    const long long back = queue("recuperer_blob", "b1");
    sim_->model().set_blob_body(back, bytes);
    EXPECT_TRUE(process());
    EXPECT_EQ(sim_->model().returned_blobs().back()["verdict"], "ok");
    EXPECT_THAT(get_server_snapshot()["alertes_stockage"], IsEmpty());
    EXPECT_THAT(lines_with("[INFO] [SYSTEM] Répertoire de stockage de nouveau utilisable : "),
                SizeIs(1));
}

TEST_F(StorageRootAgainstThePlatform, AStartWithoutTheDiskCreatesNothing) {
    // The disk that carries the root's parent is not mounted at start.
    const fs::path missing = work_dir_ / "disque" / "stockage";
    save_node_config({{"storage_directory", missing.string()}});
    client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x33')));
    queue("stocker_blob", "b1", nullptr, "contenu");
    EXPECT_FALSE(process());
    EXPECT_THAT(last_failure(), HasSubstr("Son dossier parent " + (work_dir_ / "disque").string() +
                                          " n'existe pas non plus"));
    queue("recuperer_blob", "b1", {{"chemin_relatif", "vault://b1"}});
    EXPECT_FALSE(process());
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
    EXPECT_FALSE(fs::exists(work_dir_ / "disque"));

    // Mounted, with a folder of its own: the first store lays out the vault there.
    fs::create_directories(missing);
    const long long id = queue("stocker_blob", "b1", nullptr, "contenu");
    EXPECT_TRUE(process()) << id;
    EXPECT_TRUE(fs::is_directory(missing / ".qvix-vault"));
}

}  // namespace
}  // namespace tunnel_client
