/*
 * Exercises three records of a node: its configuration, its runtime state and its server
 * credentials. The fixture initialises the stores from known settings before each test, and the
 * tests then load, change and save Json records through free functions. What a save does with keys
 * it is not given differs by record: the configuration keeps their current values, while runtime
 * state and credentials go back to defaults. The last test runs load-change-save sequences from
 * several threads, where the caller must hold STATE_LOCK across the whole sequence.
 */
#include "node_state/state_store.hpp"

#include <gtest/gtest.h>

#include <thread>
#include "common/json_keys.hpp"

namespace tunnel_client {
namespace {

using test_support::keys_of;

class StateStore : public ::testing::Test {
protected:
    // The values differ from the usual defaults, so finding "bretagne" or 45 in a record shows
    // that it came from here. The stores are shared by the tests of this process, and the tests
    // count on initialise_state_stores having put them back to defaults.
    void SetUp() override {
        values_.SOFTWARE_VERSION = "9.8.7";
        values_.DEFAULT_API_BASE_URL = "https://api.example";
        values_.DEFAULT_STORAGE_ZONE = "bretagne";
        values_.DEFAULT_HEARTBEAT_INTERVAL = 45;
        initialise_state_stores(values_, "/opt/quarvix");
    }
    Settings values_;
};

TEST_F(StateStore, NodeConfigDefaultsInOrder) {
    Json config = load_node_config();
    EXPECT_EQ(keys_of(config),
              (std::vector<std::string>{"server_name", "storage_directory", "storage_zone",
                                        "storage_limit_gb", "comment", "pairing_code",
                                        "api_base_url", "heartbeat_interval"}));
    EXPECT_EQ(config["storage_directory"], "/opt/quarvix/stockage");
    EXPECT_EQ(config["storage_zone"], "bretagne");
    EXPECT_EQ(config["storage_limit_gb"], 100);
    EXPECT_EQ(config["api_base_url"], "https://api.example");
    EXPECT_EQ(config["heartbeat_interval"], 45);
    EXPECT_EQ(keys_of(DEFAULT_PERSISTED_NODE_CONFIG()).size(), 5u);
}

TEST_F(StateStore, RuntimeStateDefaults) {
    Json state = load_runtime_state();
    // The 48 keys of the node's bookkeeping, then the vault index alert, then the storage
    // directory a profile proposed and the root rule refused, then the causes of the owner's
    // alerts.
    ASSERT_EQ(state.size(), 58u);
    EXPECT_EQ(keys_of(state).front(), "last_boot_at");
    // Positions count from 0, so 47 is the 48th key and closes the first group; the ASSERT on the
    // size keeps these indexes inside the list.
    EXPECT_EQ(keys_of(state)[47], "lifecycle_can_finalize");
    EXPECT_TRUE(state["vault_index_fallback_at"].is_null());
    EXPECT_EQ(keys_of(state)[50], "storage_directory_refusal");
    EXPECT_EQ(keys_of(state).back(), "vault_key_refused_at");
    EXPECT_EQ(state["integrity_incidents"], Json::array());
    for (const char* key : {"heartbeat_failing_since", "platform_token_refused_at",
                            "platform_clock_skew_seconds", "vault_key_refused_at"}) {
        EXPECT_TRUE(state[key].is_null()) << key;
    }
    EXPECT_EQ(state["storage_directory_refused"], "");
    EXPECT_TRUE(state["last_boot_at"].is_number());
    for (const char* key : {"latest_version", "minimum_version", "current_running_version"}) {
        EXPECT_EQ(state[key], "9.8.7") << key;
    }
    EXPECT_EQ(state["last_heartbeat_status"], "never");
    EXPECT_EQ(state["pairing_status"], "unlinked");
    EXPECT_EQ(state["lifecycle_status"], "actif");
    EXPECT_EQ(state["auto_update_stage"], "idle");
    EXPECT_TRUE(state["linked_user_id"].is_null());
    EXPECT_EQ(state["lifecycle_can_finalize"], false);
    EXPECT_EQ(keys_of(load_server_credentials()),
              (std::vector<std::string>{"server_token", "server_id", "issued_at"}));
}

TEST_F(StateStore, SaveNodeConfigWritesOnlyEditableKeys) {
    save_node_config({{"server_name", "atelier"}, {"storage_limit_gb", 250}});
    Json before = load_node_config();
    // None of these four keys is editable: the save raises no error and drops them, so the record
    // stays equal to the one loaded before.
    Json after = save_node_config({{"api_base_url", "https://evil.example"},
                                   {"heartbeat_interval", 1},
                                   {"storage_zone", "ailleurs"},
                                   {"unknown", true}});
    EXPECT_EQ(after, before);
    EXPECT_EQ(load_node_config(), before);

    // pairing_code alone leaves the other editable keys at their current values, not defaults.
    after = save_node_config({{"pairing_code", " ab-12 "}});
    EXPECT_EQ(after["pairing_code"], " ab-12 ");
    EXPECT_EQ(after["server_name"], "atelier");
    EXPECT_EQ(after["storage_limit_gb"], 250);
}

TEST_F(StateStore, SaveRuntimeStateReplacesTheStoreWhole) {
    Json state = load_runtime_state();
    state["heartbeat_success_total"] = 7;
    state["extra_key"] = "kept";
    save_runtime_state(state);
    // A key with no default is stored like the others, until a save leaves it out.
    EXPECT_EQ(load_runtime_state()["extra_key"], "kept");

    Json partial = {{"task_success_total", 3}};
    Json saved = save_runtime_state(partial);
    EXPECT_EQ(saved["task_success_total"], 3);
    EXPECT_EQ(saved["heartbeat_success_total"], 0) << "missing keys go back to their default";
    EXPECT_FALSE(saved.contains("extra_key"));
    EXPECT_TRUE(saved["last_boot_at"].is_null()) << "a save without last_boot_at resets it";
    EXPECT_TRUE(load_runtime_state()["last_boot_at"].is_number()) << "the next load stamps it";
}

TEST_F(StateStore, EmptySaveResetsEverythingAndNextLoadStampsBootTime) {
    Json state = load_runtime_state();
    // 1.5 is far from any present clock time, so getting it back shows that the load did not stamp
    // over it.
    state["last_boot_at"] = 1.5;
    state["pairing_status"] = "linked";
    save_runtime_state(state);
    EXPECT_EQ(load_runtime_state()["last_boot_at"], 1.5) << "a stored boot time is kept";

    save_runtime_state(Json::object());
    Json reloaded = load_runtime_state();
    EXPECT_EQ(reloaded["pairing_status"], "unlinked");
    // 1e9 seconds after the epoch falls in 2001, so a time taken from the clock is above it while
    // the old 1.5 is not.
    EXPECT_GT(reloaded["last_boot_at"].get<double>(), 1e9);
}

TEST_F(StateStore, SaveCredentialsWithTokenAloneResetsTheRest) {
    save_server_credentials({{"server_token", "t1"}, {"server_id", 12}, {"issued_at", "x"}});
    Json saved = save_server_credentials({{"server_token", "t2"}});
    EXPECT_EQ(saved["server_token"], "t2");
    // Credentials are not merged with the stored record: the id 12 must not stay beside the new
    // token "t2".
    EXPECT_TRUE(saved["server_id"].is_null());
    EXPECT_TRUE(saved["issued_at"].is_null());
}

TEST_F(StateStore, ReturnedRecordsAreCopies) {
    Json config = load_node_config();
    config["server_name"] = "changed";
    Json state = save_runtime_state(load_runtime_state());
    state["heartbeat_success_total"] = 99;
    Json credentials = load_server_credentials();
    credentials["server_token"] = "leak";
    // None of the changed records was saved back, so fresh loads must still give the defaults.
    EXPECT_EQ(load_node_config()["server_name"], "");
    EXPECT_EQ(load_runtime_state()["heartbeat_success_total"], 0);
    EXPECT_EQ(load_server_credentials()["server_token"], "");
}

TEST_F(StateStore, OverlayKeepsOtherKeys) {
    save_node_config({{"pairing_code", "CODE"}});
    // Unlike save_node_config, the overlay does write storage_zone.
    Json result = overlay_node_config({{"server_name", "nas"}, {"storage_zone", "alsace"}});
    EXPECT_EQ(result["server_name"], "nas");
    EXPECT_EQ(result["storage_zone"], "alsace");
    EXPECT_EQ(result["pairing_code"], "CODE");
}

// Load-modify-save sequences from several threads, each under STATE_LOCK: no update is lost.
TEST_F(StateStore, ConcurrentReadModifyWriteLosesNoUpdate) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                {
                    // The guard spans load, change and save. With a lock per call, two threads
                    // could both load 7 and both store 8, and one update would be lost.
                    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
                    Json state = load_runtime_state();
                    state["heartbeat_success_total"] = state["heartbeat_success_total"].get<int>() + 1;
                    save_runtime_state(state);
                }
                {
                    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
                    Json credentials = load_server_credentials();
                    // server_id starts as null, so the first thread to get here writes 1 and later
                    // rounds add to it.
                    credentials["server_id"] = credentials["server_id"].is_null()
                                                   ? 1
                                                   : credentials["server_id"].get<int>() + 1;
                    save_server_credentials(credentials);
                }
                // Runs outside the caller's lock, alongside the counted updates; the last thread
                // to save decides the comment, so its text is not checked.
                save_node_config({{"comment", "thread " + std::to_string(t)}});
                (void)load_node_config();
            }
        });
    }
    // Joining comes before the totals are read, and destroying a thread that is still joinable
    // would end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    // Both totals must be 8 * 500 = 4000.
    EXPECT_EQ(load_runtime_state()["heartbeat_success_total"], kThreads * kRounds);
    EXPECT_EQ(load_server_credentials()["server_id"], kThreads * kRounds);
}

}  // namespace
}  // namespace tunnel_client
