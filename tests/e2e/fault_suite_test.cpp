// The real quarvix-server against a platform, a network and a disk that misbehave: answers
// that are errors, not JSON, not an object, empty or far too large; a platform that cannot be
// reached; a blob download cut part-way; a storage directory that cannot be created; a disk
// that fills up during a store. In every case the node keeps running, its dashboard keeps
// answering and its journal (read through the dashboard, as an owner reads it) says what
// happened; no temporary file is left, and every blob the platform saw confirmed comes back
// intact when it is asked for at the end.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/fault_stage.hpp"

namespace {

namespace fs = std::filesystem;

using e2e::answer;
using e2e::blob_content;

class FaultSuite : public e2e::FaultStage {
  protected:
    void TearDown() override {
        stop_node();
        if (mounted_)
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        FaultStage::TearDown();
    }

    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_F(FaultSuite, PlatformUnreachableFromTheStart) {
    // A port on which nothing listens.
    api_url_ = "https://127.0.0.1:9";
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat en échec"));
    ASSERT_TRUE(journal_shows("Transport en échec"));
    expect_node_healthy();
    EXPECT_NE(dashboard("/").second.find("Coupe"), std::string::npos);
}

TEST_F(FaultSuite, HeartbeatAnswersThatAreNotUsable) {
    struct Case {
        const char* name;
        platform_sim::SimAnswer scripted;
    };
    const std::vector<Case> cases = {
        {"server error", answer(500, "application/json", R"({"detail":"panne"})")},
        {"token refused", answer(401, "application/json", R"({"detail":"jeton refusé"})")},
        {"not JSON", answer(200, "text/html", "<html><body>maintenance</body></html>")},
        {"a JSON array", answer(200, "application/json", "[1,2,3]")},
        {"an empty body", answer(200, "application/json", "")},
        {"far larger than expected",
         answer(200, "application/json", "{\"x\":\"" + std::string(20 * 1024 * 1024, 'a') + "\"}")},
    };
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.name);
        // A node starts with a heartbeat: each fault meets a fresh start.
        sim_->script_always("POST", "/api/servers/heartbeat", fault.scripted);
        const std::size_t before = sim_->requests_to("/api/servers/heartbeat").size();
        start_node();
        ASSERT_TRUE(wait_until(
            [&] { return sim_->requests_to("/api/servers/heartbeat").size() > before; }));
        ASSERT_TRUE(journal_shows("Heartbeat en échec"));
        expect_node_healthy();
        stop_node();
    }
}

TEST_F(FaultSuite, DownloadCutPartWayStoresNothingAndLeavesNoTempFile) {
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long kept = queue_store("gardé", 300 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(kept); }));

    // The cut answer is in place before the task exists: the node may poll at any moment.
    constexpr long long cut = 9001;
    const std::string content = blob_content(2 * 1024 * 1024, 5);
    platform_sim::SimAnswer dropped = answer(200, "application/octet-stream", content);
    dropped.drop_after_bytes = 512 * 1024;
    sim_->script_always("GET", "/api/servers/tasks/" + std::to_string(cut) + "/blob", dropped);
    sim_->model().queue_task(
        {{"id", cut}, {"type_operation", "stocker_blob"}, {"identifiant_blob", "coupé"}}, content);
    ASSERT_TRUE(wait_until([&] { return task_finished(cut); }));
    ASSERT_TRUE(journal_shows("stocker_blob en échec"));
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

TEST_F(FaultSuite, StorageDirectoryThatCannotBeCreated) {
    // A file where the storage folder should be: the machine cannot be measured, so no pass
    // of the agent gets through; the journal says why and the page still serves it.
    std::ofstream(root_ / "install" / "stockage") << "pas un dossier";
    start_node();
    ASSERT_TRUE(journal_shows("Erreur de l&#39;agent"));
    expect_node_healthy();
    EXPECT_NE(dashboard("/").second.find("Mesure du serveur impossible"), std::string::npos);

    // Once the owner frees the place, the node takes up its work.
    fs::remove(root_ / "install" / "stockage");
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long id = queue_store("après-réparation", 64 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(id); }));
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

TEST_F(FaultSuite, DiskFullDuringAStore) {
    // The storage and the temporary files on a 4 MiB file system of their own.
    mount_point_ = root_ / "petit-disque";
    fs::create_directories(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a size-limited tmpfs here (needs root and mount rights): "
                     << std::strerror(errno);
    mounted_ = true;
    fs::create_directories(mount_point_ / "tmp");
    temp_dir_override_ = mount_point_ / "tmp";
    fs::create_symlink(mount_point_ / "stockage", root_ / "install" / "stockage");
    fs::create_directories(mount_point_ / "stockage");

    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long small = queue_store("petit", 1024 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(small); }));
    const long long large = queue_store("trop-gros", 6 * 1024 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(large); }));
    ASSERT_TRUE(journal_shows("stocker_blob en échec"));
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

}  // namespace
