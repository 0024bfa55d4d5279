// The real quarvix-server when a transfer with the platform goes wrong, or the platform changes
// the vault key under an existing vault: an upload reset part-way, answers that stall past the
// request time-out, and another vault key. As in the fault suite, the node keeps running, its
// dashboard keeps answering, its journal (read through the dashboard, as an owner reads it)
// says what happened, no temporary file is left, and every blob the platform saw confirmed
// comes back intact at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/vault_records.hpp"
#include "e2e/fault_stage.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::answer;
using e2e::blob_content;
using support::Json;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kHeartbeatPath = "/api/servers/heartbeat";
// A stall that outlasts the node's 20-second request time-out many times over; the simulator
// cuts it short when it stops at the end of the test.
constexpr std::chrono::hours kStall{1};
constexpr std::chrono::seconds kBoundedWait{60};

std::string blob_endpoint(long long task_id) {
    return "/api/servers/tasks/" + std::to_string(task_id) + "/blob";
}

// The text of an HTML fragment: character references decoded (the page escapes only ASCII).
std::string html_text(const std::string& html) {
    static const std::map<std::string, char> kNamed = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string text;
    for (std::size_t at = 0; at < html.size(); ++at) {
        const std::size_t end = html[at] == '&' ? html.find(';', at) : std::string::npos;
        if (end == std::string::npos) {
            text += html[at];
            continue;
        }
        const std::string entity = html.substr(at + 1, end - at - 1);
        if (const auto named = kNamed.find(entity); named != kNamed.end()) {
            text += named->second;
        } else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            text +=
                static_cast<char>(std::stoi(entity.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10));
        } else {
            text += html.substr(at, end - at + 1);
        }
        at = end;
    }
    return text;
}

std::string without_trailing_blanks(std::string text) {
    text.erase(text.find_last_not_of(" \t") + 1);
    return text;
}

class FaultTransfer : public e2e::FaultStage {
  protected:
    // The journal's messages as the dashboard shows them, newest first.
    std::vector<std::string> journal_messages() const {
        static const std::string kCell = "<td class=\"log-message\">";
        const std::string page = dashboard("/?tab=logs").second;
        std::vector<std::string> messages;
        for (std::size_t at = page.find(kCell); at != std::string::npos;
             at = page.find(kCell, at)) {
            at += kCell.size();
            const std::size_t end = page.find("</td>", at);
            if (end == std::string::npos)
                break;
            messages.push_back(html_text(page.substr(at, end - at)));
            at = end;
        }
        return messages;
    }

    // Waits for a journal message that starts with `prefix` and returns it ("" when none came).
    std::string wait_for_journal_message(const std::string& prefix) const {
        std::string found;
        wait_until([&] {
            for (const std::string& message : journal_messages()) {
                if (message.rfind(prefix, 0) == 0) {
                    found = message;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The body the node posted to report the task failed, when it did.
    std::optional<Json> failure_report(long long task_id) const {
        for (const Json& failed : sim_->model().failed_tasks())
            if (failed["task"]["id"] == task_id)
                return failed["report"];
        return std::nullopt;
    }

    bool completed(long long task_id) const {
        for (const Json& done : sim_->model().completed_tasks())
            if (done["task"]["id"] == task_id)
                return true;
        return false;
    }

    // Every file of the vault folder (objects, anything else) with its SHA-256, by its path
    // under the storage folder, and every record of the index as stored (its sealed bytes'
    // SHA-256 by its lookup): the database's own files are left out, since SQLite rewrites
    // their pages when it folds its log in, whatever the records.
    std::map<std::string, std::string> vault_files() const {
        std::map<std::string, std::string> files;
        const fs::path vault = storage_dir() / ".qvix-vault";
        for (const auto& entry : fs::recursive_directory_iterator(vault)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.rfind("index.db", 0) != 0)
                files[fs::relative(entry.path(), storage_dir()).string()] =
                    support::crypto::sha256_file_hex(entry.path());
        }
        for (const auto& [lookup, sealed] : test_support::RawIndex(vault / "index.db").rows())
            files["record " + support::crypto::sha256_hex(lookup)] =
                support::crypto::sha256_hex(sealed);
        return files;
    }

    // The platform's own answer to the node's heartbeat, with `key` in place of the vault key
    // the platform holds for the node (written to `held_key`). Needs the node provisioned.
    platform_sim::SimAnswer heartbeat_answer_with_vault_key(const std::string& key,
                                                            std::string& held_key) {
        const std::string server_token = node_server_token();
        // The node's own heartbeat, sent with its server token so that the platform issues no
        // new one.
        platform_sim::RecordedRequest heartbeat = sim_->requests_to(kHeartbeatPath).back();
        heartbeat.bearer_token = server_token;
        Json body = Json::parse(sim_->model().handle(heartbeat).body);
        held_key = support::as_text(body["vault"]["key"]);
        body["vault"]["key"] = key;
        return answer(200, "application/json", body.dump());
    }

    // Waits until the platform has seen a heartbeat sent after this call.
    bool next_heartbeat_seen() const {
        const std::size_t seen = sim_->requests_to(kHeartbeatPath).size();
        return sim_->wait_for_requests(kHeartbeatPath, seen + 1, kBoundedWait);
    }
};

// The platform resets the connection after taking part of a returned blob. The return task is
// reported failed (it is not retried, and a transport failure is no integrity incident), and
// the blob stays whole in the vault: the next return of it succeeds. A segmented blob goes
// through a temporary copy, which must not outlive the failed upload.
TEST_F(FaultTransfer, UploadResetPartWayFailsTheReturnAndKeepsTheBlob) {
    // Blobs from 8 MiB on are cut into segments of 4 MiB.
    start_node({"QUARVIX_SEGMENTATION_THRESHOLD_MB=8", "QUARVIX_SEGMENT_SIZE_MB=4"});
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));

    struct Case {
        const char* blob_id;
        std::size_t size;
        // Chosen here so that the reset is scripted before the node can see the task.
        long long return_task;
    };
    const std::vector<Case> cases = {
        {"objet-unique", 3 * kMiB, 9001},  // sent from its vault object in place
        {"segmenté", 9 * kMiB, 9002},      // sent from a temporary copy of its three segments
    };
    constexpr std::size_t kTakenBytes = kMiB;
    for (const Case& blob : cases) {
        SCOPED_TRACE(blob.blob_id);
        const long long stored = queue_store(blob.blob_id, blob.size);
        ASSERT_TRUE(wait_until([&] { return task_finished(stored); }));
        ASSERT_TRUE(completed(stored)) << failure_report(stored).value_or(Json()).dump();

        const std::string upload = blob_endpoint(blob.return_task);
        platform_sim::SimAnswer reset;
        reset.reset_after_request_bytes = kTakenBytes;
        sim_->script("POST", upload, reset);
        sim_->model().queue_task({{"id", blob.return_task},
                                  {"type_operation", "recuperer_blob"},
                                  {"identifiant_blob", blob.blob_id}});
        ASSERT_TRUE(wait_until([&] { return task_finished(blob.return_task); }));

        // The platform took only the first part of the upload, and saw no second attempt.
        const auto attempts = sim_->requests_to(upload);
        ASSERT_EQ(attempts.size(), 1u);
        EXPECT_EQ(attempts[0].body.size(), kTakenBytes);
        EXPECT_GT(std::stoull("0" + attempts[0].header("Content-Length")), blob.size);

        const std::optional<Json> report = failure_report(blob.return_task);
        ASSERT_TRUE(report) << "the return was not reported failed";
        const std::string prefix =
            "Tâche #" + std::to_string(blob.return_task) + " recuperer_blob en échec: ";
        const std::string line = wait_for_journal_message(prefix);
        ASSERT_FALSE(line.empty()) << "no journal line starts with: " << prefix;
        EXPECT_NE(line.find(upload), std::string::npos) << "the line names no request: " << line;
        EXPECT_EQ(support::as_text((*report)["erreur"]), line.substr(prefix.size()));
        expect_node_healthy();
    }
    EXPECT_TRUE(sim_->model().security_events().empty());
    expect_confirmed_blobs_intact();
    expect_node_healthy();
}

// The first heartbeat's answer never comes. The agent gives up at its time-out and says so;
// meanwhile the dashboard, served by threads of its own, still answers; the next heartbeat
// provisions the node and tasks are performed.
TEST_F(FaultTransfer, HeartbeatAnswerStallingPastTheTimeOut) {
    platform_sim::SimAnswer stall = answer(200, "application/json", "{}");
    stall.delay = kStall;
    sim_->script("POST", kHeartbeatPath, stall);
    start_node();
    ASSERT_TRUE(sim_->wait_for_requests(kHeartbeatPath, 1, kBoundedWait));
    EXPECT_EQ(dashboard("/").first, 200);
    EXPECT_EQ(dashboard("/?tab=logs").first, 200);

    const std::string failure = wait_for_journal_message("Heartbeat en échec: ");
    ASSERT_FALSE(failure.empty()) << "the stalled heartbeat was not journalled";
    EXPECT_NE(failure.find("Délai d'attente dépassé"), std::string::npos) << failure;
    EXPECT_NE(failure.find(kHeartbeatPath), std::string::npos) << failure;

    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long after = queue_store("après-l-attente", 64 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(after); }));
    EXPECT_TRUE(completed(after)) << failure_report(after).value_or(Json()).dump();
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

// The download of a store task stalls. The store fails at the time-out and is reported failed
// (no integrity incident); the file it was writing is gone; the dashboard answers during the
// stall, and the next store succeeds.
TEST_F(FaultTransfer, BlobDownloadStallingPastTheTimeOut) {
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    constexpr long long kStalledTask = 9101;
    const std::string download = blob_endpoint(kStalledTask);
    platform_sim::SimAnswer stall =
        answer(200, "application/octet-stream", blob_content(256 * 1024, 9));
    stall.delay = kStall;
    sim_->script("GET", download, stall);
    sim_->model().queue_task({{"id", kStalledTask},
                              {"type_operation", "stocker_blob"},
                              {"identifiant_blob", "en-attente"}});
    ASSERT_TRUE(sim_->wait_for_requests(download, 1, kBoundedWait));
    EXPECT_EQ(dashboard("/").first, 200);

    ASSERT_TRUE(wait_until([&] { return task_finished(kStalledTask); }));
    const std::optional<Json> report = failure_report(kStalledTask);
    ASSERT_TRUE(report) << "the stalled store was not reported failed";
    const std::string prefix =
        "Tâche #" + std::to_string(kStalledTask) + " stocker_blob en échec: ";
    const std::string line = wait_for_journal_message(prefix);
    ASSERT_FALSE(line.empty()) << "no journal line starts with: " << prefix;
    EXPECT_NE(line.find("Délai d'attente dépassé"), std::string::npos) << line;
    EXPECT_NE(line.find(download), std::string::npos) << line;
    EXPECT_EQ(support::as_text((*report)["erreur"]), line.substr(prefix.size()));
    EXPECT_TRUE(sim_->model().security_events().empty());

    const long long after = queue_store("après-l-attente", 64 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(after); }));
    EXPECT_TRUE(completed(after)) << failure_report(after).value_or(Json()).dump();
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

// The platform hands out another vault key while the vault holds blobs. The index cannot be
// read under that key, so every blob operation fails (the cipher's authentication error has an
// empty text, which names no integrity incident) and nothing on disk changes: the index is not
// rewritten and no object goes. Once the platform gives the old key again, every confirmed
// blob comes back intact, and a blob id re-sent under the other key kept its first content.
TEST_F(FaultTransfer, VaultKeyChangedUnderAnExistingVault) {
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    std::vector<long long> first_stores;
    for (const char* blob_id : {"avant-1", "avant-2", "avant-3"})
        first_stores.push_back(queue_store(blob_id, 64 * 1024));
    ASSERT_TRUE(wait_until([&] {
        for (long long id : first_stores)
            if (!task_finished(id))
                return false;
        return true;
    }));
    for (long long id : first_stores)
        ASSERT_TRUE(completed(id)) << failure_report(id).value_or(Json()).dump();
    const std::map<std::string, std::string> vault_before = vault_files();

    const std::string other_key = support::crypto::base64_encode(support::crypto::random_bytes(32));
    std::string held_key;
    sim_->script_always("POST", kHeartbeatPath,
                        heartbeat_answer_with_vault_key(other_key, held_key));
    ASSERT_FALSE(held_key.empty());
    ASSERT_TRUE(held_key != other_key);  // compared without printing either key
    ASSERT_TRUE(next_heartbeat_seen());

    struct Attempt {
        const char* what;
        long long task;
    };
    const std::vector<Attempt> attempts = {
        {"stocker_blob", queue_store("après-1", 64 * 1024)},
        // The same id again, with other content: the first version must survive.
        {"stocker_blob", queue_store("avant-1", 80 * 1024)},
        {"supprimer_blob",
         sim_->model().queue_task({{"type_operation", "supprimer_blob"},
                                   {"identifiant_blob", "avant-2"},
                                   {"payload", {{"chemin_relatif", "vault://avant-2"}}}})},
        {"recuperer_blob",
         sim_->model().queue_task({{"type_operation", "recuperer_blob"},
                                   {"identifiant_blob", "avant-3"},
                                   {"payload", {{"chemin_relatif", "vault://avant-3"}}}})},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(std::string(attempt.what) + " #" + std::to_string(attempt.task));
        ASSERT_TRUE(wait_until([&] { return task_finished(attempt.task); }));
        const std::optional<Json> report = failure_report(attempt.task);
        ASSERT_TRUE(report) << "the task was not reported failed";
        EXPECT_EQ(support::as_text((*report)["erreur"]), "");
        const std::string expected =
            "Tâche #" + std::to_string(attempt.task) + " " + attempt.what + " en échec:";
        const std::string line = wait_for_journal_message(expected);
        EXPECT_EQ(without_trailing_blanks(line), expected);
    }
    EXPECT_TRUE(sim_->model().security_events().empty());
    EXPECT_EQ(vault_files(), vault_before) << "the vault changed on disk under the other key";
    expect_node_healthy();
    for (const std::string& page : {dashboard("/").second, dashboard("/?tab=logs").second}) {
        EXPECT_EQ(page.find(held_key), std::string::npos) << "a vault key reached the dashboard";
        EXPECT_EQ(page.find(other_key), std::string::npos) << "a vault key reached the dashboard";
    }

    // The platform's own key again.
    sim_->clear_scripts();
    ASSERT_TRUE(next_heartbeat_seen());
    const long long after = queue_store("après-retour", 64 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(after); }));
    EXPECT_TRUE(completed(after)) << failure_report(after).value_or(Json()).dump();
    expect_confirmed_blobs_intact();
    expect_node_healthy();
}

}  // namespace
