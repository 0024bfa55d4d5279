// The real quarvix-server with a damaged vault index: blobs are stored, the node is stopped,
// the vault is put back into the form older versions left (index.enc and index.enc.prev) with
// index.enc altered, and the node started again carries it over from the previous generation.
// The journal and the dashboard say so, every blob the previous generation names comes back
// intact, the blob of the last store is reported missing, and no object file goes. A record of
// the sealed index altered while the node runs fails that blob alone with the integrity
// wording; the others still come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/vault_records.hpp"
#include "e2e/fault_stage.hpp"
#include "support/json_values.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr const char* kHeartbeatPath = "/api/servers/heartbeat";

class DamagedIndex : public e2e::FaultStage {
  protected:
    // The vault key the platform holds for the node. Needs the node provisioned.
    support::crypto::Aes256Key held_vault_key() {
        const std::string server_token = node_server_token();
        // The node's own heartbeat, sent with its server token so that the platform issues no
        // new one.
        platform_sim::RecordedRequest heartbeat = sim_->requests_to(kHeartbeatPath).back();
        heartbeat.bearer_token = server_token;
        const Json body = Json::parse(sim_->model().handle(heartbeat).body);
        return test_support::raw_vault_key(support::as_text(body["vault"]["key"]));
    }

    fs::path vault_dir() const { return storage_dir() / ".qvix-vault"; }

    // Every object file with its content.
    std::map<std::string, std::string> objects() const {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(vault_dir() / "objects"))
            if (entry.is_regular_file())
                found[entry.path().string()] = read_bytes(entry.path());
        return found;
    }

    // Stores `blob_id` and waits for the platform to see it confirmed.
    void store(const std::string& blob_id, std::size_t size) {
        const long long id = queue_store(blob_id, size);
        ASSERT_TRUE(wait_until([&] { return task_finished(id); })) << blob_id;
        ASSERT_TRUE(completed(id)) << blob_id;
    }

    // Queues a return of `blob_id` by its vault reference, as the platform asks for it.
    long long queue_return(const std::string& blob_id) {
        return sim_->model().queue_task({{"type_operation", "recuperer_blob"},
                                         {"identifiant_blob", blob_id},
                                         {"payload", {{"chemin_relatif", "vault://" + blob_id}}}});
    }

    bool completed(long long id) const {
        for (const Json& finished : sim_->model().completed_tasks())
            if (finished["task"]["id"] == id)
                return true;
        return false;
    }

    // The error the node reported for a failed task, or "" when it did not fail.
    std::string failure_of(long long id) const {
        for (const Json& failed : sim_->model().failed_tasks())
            if (failed["task"]["id"] == id)
                return support::as_text(support::member(failed["report"], "erreur"));
        return "";
    }

    bool returned_intact(long long task_id) const {
        for (const Json& upload : sim_->model().returned_blobs())
            if (upload["task_id"] == task_id && upload["verdict"] == "ok")
                return true;
        return false;
    }

    void wait_finished(const std::vector<long long>& ids) {
        ASSERT_TRUE(wait_until([&] {
            for (long long id : ids)
                if (!task_finished(id))
                    return false;
            return true;
        }));
    }
};

TEST_F(DamagedIndex, NodeFallsBackToThePreviousGenerationAndLosesOnlyTheLastOperation) {
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    ASSERT_NO_FATAL_FAILURE(store("premier", 200 * 1024));
    ASSERT_NO_FATAL_FAILURE(store("deuxième", 64 * 1024));
    ASSERT_NO_FATAL_FAILURE(store("dernier", 100 * 1024));  // what the damaged index loses
    const support::crypto::Aes256Key key = held_vault_key();
    stop_node();

    // The vault as an older version left it: index.enc naming all three, index.enc.prev the
    // first two; then index.enc altered.
    const fs::path db = vault_dir() / "index.db";
    const Json records = test_support::vault_records(db, key);
    ASSERT_EQ(records.size(), 3u);
    auto older_index = [&records](const std::vector<std::string>& ids) {
        Json index = {{"version", "v1"}, {"objects", Json::object()}};
        for (const std::string& id : ids)
            index["objects"][id] = records.at(id);
        return index.dump();
    };
    fs::remove(db);
    const fs::path index = vault_dir() / "index.enc";
    test_support::write_legacy_index(index, key, older_index({"premier", "deuxième", "dernier"}));
    test_support::write_legacy_index(vault_dir() / "index.enc.prev", key,
                                     older_index({"premier", "deuxième"}));
    const std::map<std::string, std::string> objects_before = objects();
    ASSERT_EQ(objects_before.size(), 3u);
    std::string bytes = read_bytes(index);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    write_bytes(index, bytes);

    start_node();
    const long long first = queue_return("premier");
    const long long second = queue_return("deuxième");
    const long long last = queue_return("dernier");
    wait_finished({first, second, last});

    ASSERT_TRUE(journal_shows("Index du coffre endommagé (authentification impossible)"));
    EXPECT_NE(dashboard("/").second.find("<strong>Index du coffre endommagé.</strong>"),
              std::string::npos);
    EXPECT_TRUE(returned_intact(first));
    EXPECT_TRUE(returned_intact(second));
    EXPECT_EQ(failure_of(last), "Blob introuvable dans le coffre: dernier");
    EXPECT_EQ(objects(), objects_before);  // the lost store's object is kept too
    EXPECT_FALSE(fs::exists(index));
    EXPECT_TRUE(fs::exists(vault_dir() / "index.enc.carried-over"));

    // Damage between two tasks of the running node: one record of the sealed index altered.
    // That blob fails with the integrity wording; the others still come back.
    ASSERT_NO_FATAL_FAILURE(store("après", 32 * 1024));
    {
        test_support::RawIndex raw(db);
        const std::string row = test_support::row_of(db, key, "après");
        for (const auto& [lookup, sealed] : raw.rows()) {
            if (lookup != row)
                continue;
            std::string altered = sealed;
            altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
            raw.set_row(lookup, altered);
        }
    }
    const long long again = queue_return("premier");
    const long long after = queue_return("après");
    wait_finished({again, after});
    EXPECT_TRUE(returned_intact(again));
    EXPECT_EQ(failure_of(after), "Empreinte coffre invalide: le blob local a été modifié.");
    for (const auto& [path, content] : objects_before) {
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(read_bytes(path) == content) << path;
    }

    expect_node_healthy();
    EXPECT_NE(dashboard("/?tab=logs").second.find("Index du coffre endommagé.</strong>"),
              std::string::npos);
}

}  // namespace
