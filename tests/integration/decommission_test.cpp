// The node's withdrawal against the platform simulator: the request body, the heartbeat that
// provisions a node without a server token, the lifecycle journal lines, and a finalisation
// that forgets the credentials only once the platform has accepted it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "common/json_keys.hpp"
#include "machine/snapshot.hpp"
#include "sim_answers.hpp"

namespace tunnel_client {
namespace {

using test_support::keys_of;
using test_support::answer_of;
using test_support::json_answer;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHeartbeatPath = "/api/servers/heartbeat";
constexpr const char* kRequestPath = "/api/servers/decommission-request";
constexpr const char* kFinalizePath = "/api/servers/decommission-finalize";
// Given to node and simulator alike by give_server_token(), and also searched for in error texts,
// so a leak of the credential shows up as a match.
constexpr const char* kServerToken = "server-token-for-tests";

// Journal texts are matched as substrings, so whatever the journal puts before the level tag does
// not matter.
constexpr const char* kRequestLine =
    "[WARNING] [LIFECYCLE] Demande de retrait du serveur envoyée à l'API centrale.";
constexpr const char* kFinalizedLine =
    "[WARNING] [LIFECYCLE] Serveur retiré de la plateforme. Le logiciel local peut maintenant "
    "être supprimé.";

class Decommission : public testing::AgentFixture {
  protected:
    // A server token of the node's own that the simulator accepts.
    void give_server_token() {
        // Both sides have to know the token: the node's store supplies the bearer it sends, and
        // the simulator, which did not issue this one, must be told to accept it.
        save_server_credentials(
            {{"server_token", kServerToken}, {"server_id", 7}, {"issued_at", "2026-01-02"}});
        sim_->accept_token(kServerToken);
    }

    // The platform paths requested so far, in order.
    std::vector<std::string> paths() const {
        std::vector<std::string> found;
        for (const auto& request : sim_->requests()) {
            found.push_back(request.path);
        }
        return found;
    }

    // Gives an empty record when nothing was sent to `path`, because back() on an empty vector is
    // undefined. A missing request then fails the caller's comparison of body or token.
    platform_sim::RecordedRequest last_request_to(const std::string& path) const {
        auto found = sim_->requests_to(path);
        return found.empty() ? platform_sim::RecordedRequest{} : found.back();
    }

    std::vector<std::string> lifecycle_lines() const { return lines_with("[LIFECYCLE]"); }

    // Heartbeats until the platform allows the finalisation (a few relocation steps).
    bool heartbeat_until_finalisation_allowed() {
        // The flag is read before each heartbeat, so none is sent when it is already true. The
        // bound turns a relocation that never ends into a false for the caller's assertion instead
        // of an endless loop.
        for (int beat = 0; beat < 20; ++beat) {
            if (load_runtime_state()["lifecycle_can_finalize"] == true) {
                return true;
            }
            client().sync_now();
        }
        return false;
    }
};

// --- Withdrawal request ---

struct NoteCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string note;
    std::string sent;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures;
// without it, it would fall back to dumping the struct's bytes.
void PrintTo(const NoteCase& c, std::ostream* os) {
    *os << c.name;
}

class DecommissionNote : public Decommission, public ::testing::WithParamInterface<NoteCase> {};

TEST_P(DecommissionNote, BodyCarriesTheSnapshotAddressAndTheTrimmedNote) {
    give_server_token();
    client().request_decommission(GetParam().note);

    const Json body = Json::parse(last_request_to(kRequestPath).body);
    // The whole key list is compared, so an extra field in the body fails the test as surely as a
    // missing one.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"adresse_mac", "source", "note"}));
    EXPECT_EQ(body["adresse_mac"], get_server_snapshot(load_node_config())["adresse_mac"]);
    EXPECT_EQ(body["source"], "local");
    EXPECT_EQ(body["note"], GetParam().sent);
}

// Trimming comes before the choice of the default text: " \t\n " shrinks to nothing and is sent as
// the same default sentence as "". In the third case the blanks at both ends go, while those
// between the words stay.
INSTANTIATE_TEST_SUITE_P(
    Table, DecommissionNote,
    ::testing::Values(
        NoteCase{"empty", "", "Retrait demandé depuis le panneau local du serveur."},
        NoteCase{"blanks_only", " \t\n ", "Retrait demandé depuis le panneau local du serveur."},
        NoteCase{"surrounding_blanks", "  Déménagement du serveur \n", "Déménagement du serveur"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Decommission, WithServerTokenNoHeartbeatIsSent) {
    give_server_token();
    client().request_decommission();
    // ElementsAre fixes the number of requests as well as their order, so a heartbeat before or
    // after the withdrawal request would fail here.
    EXPECT_THAT(paths(), ElementsAre(kRequestPath));
    EXPECT_EQ(last_request_to(kRequestPath).bearer_token, kServerToken);
}

// The heartbeat goes out first, its answer brings a server token that lands in the credentials
// store, and the withdrawal request then uses that token as its bearer. The three steps are
// checked through the order of paths, the stored token and the last bearer.
TEST_F(Decommission, WithoutServerTokenOneHeartbeatProvisionsTheNodeFirst) {
    // A token made of blanks counts as none.
    save_server_credentials({{"server_token", "   "}});

    Json answer = client().request_decommission("Départ");

    EXPECT_THAT(paths(), ElementsAre(kHeartbeatPath, kRequestPath));
    const std::string issued = load_server_credentials()["server_token"];
    ASSERT_FALSE(issued.empty());
    // Differs from the bootstrap token, so the stored value is one the platform issued and not a
    // copy of the token used to ask for it.
    EXPECT_NE(issued, kBootstrapToken);
    EXPECT_EQ(last_request_to(kRequestPath).bearer_token, issued);
    EXPECT_EQ(load_runtime_state()["lifecycle_status"], "retrait_demande");
    EXPECT_TRUE(answer.contains("message"));
}

// The scripted 500 leaves the node without a server token, so the request falls back on the
// bootstrap token. The error of the heartbeat must not escape request_decommission().
TEST_F(Decommission, AFailedHeartbeatDoesNotPreventTheRequest) {
    sim_->script("POST", kHeartbeatPath, json_answer({{"error", "panne"}}, 500));

    client().request_decommission();

    EXPECT_THAT(paths(), ElementsAre(kHeartbeatPath, kRequestPath));
    EXPECT_EQ(last_request_to(kRequestPath).bearer_token, kBootstrapToken);
    EXPECT_EQ(load_runtime_state()["lifecycle_status"], "retrait_demande");
    EXPECT_THAT(lifecycle_lines().back(), HasSubstr(kRequestLine));
}

TEST_F(Decommission, StatusChangeLineComesBeforeTheRequestLine) {
    give_server_token();
    // The scripted answer carries a lifecycle section that moves the status to "retrait_demande".
    // Applying it writes the status line, and the request's own line follows once the answer has
    // been handled.
    sim_->script("POST", kRequestPath,
                 json_answer({{"message", "Demande de retrait enregistrée."},
                              {"lifecycle", {{"status", "retrait_demande"}}}}));

    client().request_decommission();

    EXPECT_THAT(lifecycle_lines(),
                ElementsAre(HasSubstr("[WARNING] [LIFECYCLE] Cycle de vie du serveur mis à jour: "
                                      "retrait_demande."),
                            HasSubstr(kRequestLine)));
    EXPECT_EQ(load_runtime_state()["lifecycle_status"], "retrait_demande");
}

// Three ways to fail: an HTTP error, valid JSON that is an array instead of an object, and a 200
// whose body is not JSON. Each must throw, so a success status alone does not count as acceptance.
TEST_F(Decommission, AFailedRequestRaisesWithoutItsLine) {
    give_server_token();
    for (const auto& answer :
         {json_answer({{"error", "panne"}}, 500), json_answer(Json::array({"lifecycle"})),
          answer_of(200, "text/html", "<html>maintenance</html>")}) {
        sim_->script("POST", kRequestPath, answer);
        try {
            client().request_decommission();
            ADD_FAILURE() << "no error for " << answer.body;
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), Not(HasSubstr(kServerToken)));
        }
    }
    // Checked once after the loop, which covers all three failures: one line written by any of
    // them would remain in the journal.
    EXPECT_TRUE(lifecycle_lines().empty());
    EXPECT_EQ(load_runtime_state()["lifecycle_status"], "actif");
}

// --- Both operations ---

class DecommissionOperation : public Decommission,
                              public ::testing::WithParamInterface<bool /* finalize */> {
  protected:
    const char* path() const { return GetParam() ? kFinalizePath : kRequestPath; }
    Json run() {
        return GetParam() ? client().finalize_decommission() : client().request_decommission();
    }
};

// Runs for both operations. The lifecycle fields are first set to distinctive values, so an answer
// without that section that reset them to defaults would be noticed.
TEST_P(DecommissionOperation, AnswerWithoutLifecycleStillWritesItsLine) {
    give_server_token();
    Json state = load_runtime_state();
    state["lifecycle_status"] = "pret_desinstallation";
    state["lifecycle_message"] = "Relocalisation terminée.";
    state["lifecycle_active_replica_count"] = 2;
    state["lifecycle_can_finalize"] = true;
    save_runtime_state(state);
    // Read back after saving, so the comparison is between two loads from the store and not with
    // the object built here.
    const Json before = load_runtime_state();
    sim_->script("POST", path(), json_answer({{"message", "Reçu."}}));

    Json answer = run();

    EXPECT_EQ(answer, (Json{{"message", "Reçu."}}));
    const Json after = load_runtime_state();
    for (const auto& [key, value] : before.items()) {
        // Only the lifecycle fields must stay; other runtime fields are left out because the
        // exchange may update them.
        if (key.starts_with("lifecycle_")) {
            EXPECT_EQ(after[key], value) << key;
        }
    }
    // Exactly one line: with no lifecycle section there is no status change to journal before it.
    EXPECT_THAT(lifecycle_lines(),
                ElementsAre(HasSubstr(GetParam() ? kFinalizedLine : kRequestLine)));
}

INSTANTIATE_TEST_SUITE_P(Both, DecommissionOperation, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "finalize" : "request");
                         });

// --- Finalisation ---

TEST_F(Decommission, WithdrawalThroughToFinalisation) {
    // Here the token comes from the simulator through a real heartbeat, not from
    // give_server_token().
    ASSERT_TRUE(client().sync_now()) << client().last_heartbeat_error.get();
    const std::string server_token = load_server_credentials()["server_token"];
    ASSERT_FALSE(server_token.empty());
    // No thread is started; the flag is set by hand so that the refused finalisation can be seen
    // to leave it and the accepted one to clear it.
    client().running = true;  // as if the agent loop were under way

    Json requested = client().request_decommission("Départ");
    EXPECT_EQ(load_runtime_state()["lifecycle_status"], "retrait_demande");
    EXPECT_TRUE(requested["message"].is_string());

    // The platform refuses a finalisation before the relocation ends; nothing is cleared.
    EXPECT_THROW(client().finalize_decommission(), support::http::HttpStatusError);
    EXPECT_EQ(load_server_credentials()["server_token"], server_token);
    EXPECT_TRUE(client().running.load());

    ASSERT_TRUE(heartbeat_until_finalisation_allowed());
    // Set just before the finalisation, so the empty code found afterwards can only be its doing.
    save_node_config({{"pairing_code", "ABCD-1234"}});
    const std::string vault_key = client().vault_key_b64.get();
    const Json server_id = client().server_id.get();
    ASSERT_FALSE(vault_key.empty());

    Json finalized = client().finalize_decommission();

    const auto finalisation = last_request_to(kFinalizePath);
    // The finalisation itself still carries the server token: the credentials are wiped after the
    // answer, not before the request.
    EXPECT_EQ(finalisation.bearer_token, server_token);
    const Json body = Json::parse(finalisation.body);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"adresse_mac", "source", "note"}));
    EXPECT_EQ(body["source"], "local");
    EXPECT_EQ(body["note"], "Finalisation locale de la désinstallation.");

    EXPECT_TRUE(finalized["message"].is_string());
    EXPECT_EQ(load_runtime_state()["lifecycle_status"], "desinstalle");
    // The whole object is compared: the keys remain, with an empty token and null values.
    EXPECT_EQ(load_server_credentials(),
              (Json{{"server_token", ""}, {"server_id", nullptr}, {"issued_at", nullptr}}));
    EXPECT_EQ(load_node_config()["pairing_code"], "");
    EXPECT_FALSE(client().running.load());
    EXPECT_THAT(lifecycle_lines().back(), HasSubstr(kFinalizedLine));
    // What the agent learnt from its last heartbeat stays.
    EXPECT_EQ(client().vault_key_b64.get(), vault_key);
    EXPECT_EQ(client().server_id.get(), server_id);

    // Later calls go out with the bootstrap token.
    sim_->clear_requests();
    // The record was emptied just before, so the bearer checked next belongs to this heartbeat and
    // not to an earlier one.
    client().sync_now();
    EXPECT_EQ(last_request_to(kHeartbeatPath).bearer_token, kBootstrapToken);

    // Covers the journal of the complete withdrawal, refused finalisation included: neither token
    // may appear in any line.
    for (const auto& line : journal_lines()) {
        EXPECT_THAT(line, Not(HasSubstr(server_token)));
        EXPECT_THAT(line, Not(HasSubstr(kBootstrapToken)));
    }
}

struct FailedFinalisation {
    const char* name;
    platform_sim::SimAnswer answer;
};
void PrintTo(const FailedFinalisation& c, std::ostream* os) {
    *os << c.name;
}

class DecommissionFailedFinalisation : public Decommission,
                                       public ::testing::WithParamInterface<FailedFinalisation> {};

TEST_P(DecommissionFailedFinalisation, ClearsNothingAndLeavesTheLoopAsItWas) {
    give_server_token();
    save_node_config({{"pairing_code", "ABCD-1234"}});
    const Json credentials = load_server_credentials();

    // Both values are tried because a failure must neither stop a running loop nor mark a stopped
    // one as running. The answer is scripted anew for each pass.
    for (bool running : {true, false}) {
        client().running = running;
        sim_->script("POST", kFinalizePath, GetParam().answer);
        try {
            client().finalize_decommission();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), Not(HasSubstr(kServerToken)));
        }
        EXPECT_EQ(client().running.load(), running);
        EXPECT_EQ(load_server_credentials(), credentials);
        EXPECT_EQ(load_node_config()["pairing_code"], "ABCD-1234");
    }
    EXPECT_TRUE(lines_with(kFinalizedLine).empty());
}

// In the last case the status reads "desinstalle" but the replica count is a word where a number
// is expected. The call throws and the credentials stay, so clearing has to wait until the
// lifecycle section has been read in full.
INSTANTIATE_TEST_SUITE_P(
    Table, DecommissionFailedFinalisation,
    ::testing::Values(
        FailedFinalisation{"server_error", json_answer({{"error", "panne"}}, 500)},
        FailedFinalisation{"refused", json_answer({{"error", "refus"}}, 409)},
        FailedFinalisation{"not_json", answer_of(200, "text/html", "<html>maintenance</html>")},
        FailedFinalisation{"not_an_object", json_answer(Json::array({"ok"}))},
        // Accepted by the platform, but its lifecycle section cannot be read.
        FailedFinalisation{
            "malformed_lifecycle",
            json_answer({{"lifecycle",
                          {{"status", "desinstalle"}, {"active_replica_count", "beaucoup"}}}})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel_client
