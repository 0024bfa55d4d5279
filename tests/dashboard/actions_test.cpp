// The dashboard's actions over real HTTP: the in-process server in front of an agent that talks
// to the platform simulator. Each outcome is checked as the page will show it (the message and
// level the redirect's token names, and its tab), and by what reached the platform and the
// stores.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dashboard_fixture.hpp"
#include "flash_location.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/state_store.hpp"
#include "server_config_web/actions.hpp"
#include "sim_types.hpp"

namespace server_config_web {
namespace {

using support::Json;
using testing::DashboardFixture;

// Requests are looked up and answers scripted by these exact paths. The pairing code travels in
// the heartbeat and the settings in the profile; a withdrawal takes the last two, first the
// request and then the finalisation.
constexpr const char* kHeartbeat = "/api/servers/heartbeat";
constexpr const char* kProfile = "/api/servers/profile";
constexpr const char* kRequest = "/api/servers/decommission-request";
constexpr const char* kFinalize = "/api/servers/decommission-finalize";

// Built for sim_->script, which puts this answer in place of the simulator's own for one method
// and path.
platform_sim::SimAnswer json_answer(const Json& body, int status = 200) {
    platform_sim::SimAnswer answer;
    answer.status = status;
    answer.body = body.dump();
    return answer;
}

// Read back from the saved node configuration, so a test sees what the action stored rather than
// what it sent.
std::string pending_code() {
    return support::as_text(tunnel_client::load_node_config()["pairing_code"]);
}

class DashboardActions : public DashboardFixture {
  protected:
    // Sends `fields` and returns the outcome that the Location of the 302 it must answer names.
    ActionOutcome action(const dashboard_test::FormList& fields) {
        // The checks here are EXPECT and not ASSERT because a fatal assertion cannot be used in a
        // function that returns a value. Without a response the empty outcome goes back, and it
        // equals none of the outcomes the tests expect.
        auto response = post(fields);
        EXPECT_TRUE(response) << response.error;
        if (!response) {
            return {};
        }
        EXPECT_EQ(response.status, 302) << response.body;
        // A Location that names no outcome gives an empty one, so the caller's comparison fails
        // instead of reading an empty optional.
        return testing::outcome_at(response.header("Location")).value_or(ActionOutcome{});
    }

    // Pairs through the real path: the code is saved as pending, a synchronisation sends it, and
    // the snapshot must then show the account as associated.
    void pair_the_node() {
        tunnel_client::save_node_config(Json{{"pairing_code", "ABCD-EFGH-JKLM"}});
        ASSERT_TRUE(client().sync_now());
        ASSERT_TRUE(tunnel_client::get_server_snapshot()["compte"]["est_associe"].get<bool>());
        // The pairing's own traffic is forgotten, so that an empty request list later means the
        // tested action sent nothing.
        sim_->clear_requests();
    }

    // The error text a failed call is expected to leave, for instance "Erreur HTTP 503 pour POST "
    // followed by the simulator's base address and the path. It holds the status but no text from
    // the answer's body.
    std::string error_of(int status, const char* method, const char* path) const {
        return "Erreur HTTP " + std::to_string(status) + " pour " + method + " " +
               sim_->base_url() + path;
    }
};

TEST_F(DashboardActions, ClearLogsEmptiesTheJournal) {
    tunnel_client::append_log("Ligne à effacer.");
    EXPECT_EQ(action({{"clear_logs", "1"}}),
              (ActionOutcome{"Logs locaux effacés.", "success", "logs"}));
    EXPECT_TRUE(tunnel_client::journal_lines().empty());
    // Clearing the journal is a local matter: no request goes out.
    EXPECT_TRUE(sim_->requests().empty());
}

// In each form the flag that must win is sent last, so choosing by the order of the fields would
// fail here.
TEST_F(DashboardActions, FlagsAreTestedInTheirFixedOrder) {
    tunnel_client::append_log("Ligne à effacer.");
    // clear_logs wins over every other flag.
    EXPECT_EQ(action({{"request_decommission", "1"},
                      {"finalize_decommission", "1"},
                      {"save_pairing_code", "1"},
                      {"clear_logs", "1"}}),
              (ActionOutcome{"Logs locaux effacés.", "success", "logs"}));
    EXPECT_TRUE(sim_->requests().empty()) << "nothing reached the platform";

    // Then the pairing code, before the withdrawal.
    EXPECT_EQ(action({{"finalize_decommission", "1"},
                      {"request_decommission", "1"},
                      {"save_pairing_code", "1"},
                      {"pairing_code", "abcd"}}),
              pairing_outcome(true, ""));
    // The recorded requests are not cleared between the posts, so these checks cover the first
    // form as well as this one.
    EXPECT_TRUE(sim_->requests_to(kRequest).empty());
    EXPECT_TRUE(sim_->requests_to(kFinalize).empty());

    // Then the withdrawal request, before its finalisation.
    EXPECT_EQ(action({{"finalize_decommission", "1"}, {"request_decommission", "1"}}),
              (ActionOutcome{"Demande de retrait enregistrée.", "success", "overview"}));
    EXPECT_TRUE(sim_->requests_to(kFinalize).empty());
}

// The value is compared with "1" as it stands, without trimming or reading "true" or "01" as a
// yes. A flag that fails the comparison counts as absent, and a form without a flag is a settings
// save.
TEST_F(DashboardActions, AFlagThatIsNotExactlyOneMakesASettingsSave) {
    for (const char* value : {"true", " 1", "1 ", "01", "", "on"}) {
        SCOPED_TRACE(std::string("flag value '") + value + "'");
        tunnel_client::append_log("Ligne gardée.");
        // Cleared in each round, so that the count of one profile request below belongs to this
        // post alone.
        sim_->clear_requests();
        EXPECT_EQ(action({{"clear_logs", value},
                          {"request_decommission", value},
                          {"server_name", "Atelier"}}),
                  (ActionOutcome{"Configuration synchronisée avec la plateforme.", "success",
                                 "overview"}));
        EXPECT_FALSE(tunnel_client::journal_lines().empty()) << "the journal was not cleared";
        EXPECT_TRUE(sim_->requests_to(kRequest).empty());
        ASSERT_EQ(sim_->requests_to(kProfile).size(), 1u);
        EXPECT_EQ(last_body_to(kProfile)["nom"], "Atelier");
    }
}

// Were the query read, clear_logs=1 would empty the journal and the outcome would name the logs
// tab. Only the form in the body decides.
TEST_F(DashboardActions, TheQueryOfAPostIsIgnored) {
    tunnel_client::append_log("Ligne gardée.");
    auto response = post({{"server_name", "Atelier"}}, {}, "/?clear_logs=1&tab=logs&ok=x");
    ASSERT_TRUE(response);
    EXPECT_EQ(
        testing::outcome_at(response.header("Location")),
        (ActionOutcome{"Configuration synchronisée avec la plateforme.", "success", "overview"}));
    EXPECT_FALSE(tunnel_client::journal_lines().empty());
}

// Spaces and the tab go from both ends and the letters are raised: "  abcd-efgh-jklm \t" is sent
// as "ABCD-EFGH-JKLM". The hyphens stay.
TEST_F(DashboardActions, PairingCodeIsTrimmedUpperCasedAndSent) {
    EXPECT_EQ(
        action({{"save_pairing_code", "1"}, {"pairing_code", "  abcd-efgh-jklm \t"}}),
        (ActionOutcome{"Code d'association transmis à la plateforme.", "success", "overview"}));
    ASSERT_EQ(sim_->requests_to(kHeartbeat).size(), 1u);
    EXPECT_EQ(last_body_to(kHeartbeat)["code_association"], "ABCD-EFGH-JKLM");
    EXPECT_TRUE(tunnel_client::get_server_snapshot()["compte"]["est_associe"].get<bool>());
}

TEST_F(DashboardActions, AnEmptyPairingCodeClearsThePendingOneAndStillSendsAHeartbeat) {
    sim_->stop();  // the code must stay pending, so no heartbeat may succeed
    tunnel_client::save_node_config(Json{{"pairing_code", "OLD-CODE"}});
    // Two spaces trim to an empty code, which replaces OLD-CODE rather than being ignored.
    const ActionOutcome outcome = action({{"save_pairing_code", "1"}, {"pairing_code", "  "}});
    EXPECT_EQ(outcome, pairing_outcome(false, client().last_heartbeat_error.get()));
    EXPECT_EQ(pending_code(), "");
}

TEST_F(DashboardActions, PairingOnAPairedNodeChangesAndSendsNothing) {
    pair_the_node();
    // Emptied first, so that the empty code at the end shows that ZZZZ-ZZZZ-ZZZZ was not stored.
    tunnel_client::save_node_config(Json{{"pairing_code", ""}});
    EXPECT_EQ(action({{"save_pairing_code", "1"}, {"pairing_code", "ZZZZ-ZZZZ-ZZZZ"}}),
              (ActionOutcome{"Ce serveur est deja associe. Aucune modification de jeton ou de "
                             "code n'est autorisee depuis ce panneau.",
                             "warning", "overview"}));
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_EQ(pending_code(), "");
}

TEST_F(DashboardActions, PairingWithThePlatformDownKeepsTheCodePendingAndNamesTheError) {
    sim_->stop();
    const ActionOutcome outcome =
        action({{"save_pairing_code", "1"}, {"pairing_code", "abcd-efgh-jklm"}});
    // Read after the action, because it is the action's own heartbeat that fails and leaves this
    // error.
    const std::string error = client().last_heartbeat_error.get();
    // With an empty error the comparison below could pass on a message that names no cause.
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(outcome, (ActionOutcome{"Code gardé en mémoire pour le prochain heartbeat : " + error,
                                      "warning", "overview"}));
    EXPECT_EQ(pending_code(), "ABCD-EFGH-JKLM");
}

// The platform is reachable here but answers 503. Its text "indisponible" is not shown; the
// status, method and address are. The code is kept in upper case, "code" as "CODE".
TEST_F(DashboardActions, PairingRefusedByThePlatformNamesItsError) {
    sim_->script("POST", kHeartbeat, json_answer({{"message", "indisponible"}}, 503));
    const ActionOutcome outcome = action({{"save_pairing_code", "1"}, {"pairing_code", "code"}});
    EXPECT_EQ(outcome, (ActionOutcome{"Code gardé en mémoire pour le prochain heartbeat : " +
                                          error_of(503, "POST", kHeartbeat),
                                      "warning", "overview"}));
    EXPECT_EQ(pending_code(), "CODE");
}

TEST_F(DashboardActions, WithdrawalRequestShowsThePlatformsMessageElseTheDefault) {
    // Nothing is scripted yet, so this message is the simulator's own. The note arrives without
    // its outer spaces.
    EXPECT_EQ(action({{"request_decommission", "1"}, {"decommission_note", "  disque plein  "}}),
              (ActionOutcome{"Demande de retrait enregistrée.", "success", "overview"}));
    EXPECT_EQ(last_body_to(kRequest)["note"], "disque plein");

    // A missing, an empty and a null message all lead to the default text.
    for (const Json& answer :
         {Json{{"lifecycle", Json::object()}}, Json{{"message", ""}}, Json{{"message", nullptr}}}) {
        SCOPED_TRACE(answer.dump());
        sim_->script("POST", kRequest, json_answer(answer));
        EXPECT_EQ(action({{"request_decommission", "1"}}),
                  (ActionOutcome{"Le retrait du serveur a été demandé.", "success", "overview"}));
    }
}

TEST_F(DashboardActions, ALongPlatformMessageStillLandsOnThePage) {
    std::string message;
    // In UTF-8 each "é" takes two bytes, so the message is 10000 bytes long, far more than the
    // address may hold.
    for (int i = 0; i < 5000; ++i) {
        message += "é";
    }
    sim_->script("POST", kRequest, json_answer({{"message", message}}));
    auto response = post({{"request_decommission", "1"}});
    ASSERT_EQ(response.status, 302);
    const std::string location = response.header("Location");
    ASSERT_LT(location.size(), 100u) << "the address carries no text of the message";
    auto page = get(location);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("role=\"alert\">éééé"), std::string::npos);
    // The text is cut after a whole "é" and closed with an ellipsis; a cut between the two bytes
    // of a letter would leave invalid UTF-8 in the page.
    EXPECT_NE(page.body.find("é…</div>"), std::string::npos);
}

TEST_F(DashboardActions, WithdrawalRequestFailureIsADangerOutcome) {
    sim_->script("POST", kRequest, json_answer({{"message", "Refusé"}}, 500));
    EXPECT_EQ(action({{"request_decommission", "1"}}),
              (ActionOutcome{"Retrait impossible : " + error_of(500, "POST", kRequest), "danger",
                             "overview"}));
}

TEST_F(DashboardActions, FinalisationShowsThePlatformsMessageElseTheDefault) {
    sim_->script("POST", kFinalize, json_answer({{"message", "Désinstallation finalisée."}}));
    EXPECT_EQ(action({{"finalize_decommission", "1"}}),
              (ActionOutcome{"Désinstallation finalisée.", "success", "overview"}));
    // An empty object carries no message, so the default text is shown.
    sim_->script("POST", kFinalize, json_answer(Json::object()));
    EXPECT_EQ(action({{"finalize_decommission", "1"}}),
              (ActionOutcome{"Le serveur a été retiré de la plateforme.", "success", "overview"}));
}

TEST_F(DashboardActions, FinalisationRefusedByThePlatformIsADangerOutcome) {
    // The platform refuses to finalise a node whose withdrawal was never requested.
    ASSERT_TRUE(client().sync_now());
    // No answer is scripted: the 409 comes from the simulator's own rule.
    EXPECT_EQ(action({{"finalize_decommission", "1"}}),
              (ActionOutcome{"Finalisation impossible : " + error_of(409, "POST", kFinalize),
                             "danger", "overview"}));
    EXPECT_FALSE(support::as_text(tunnel_client::load_server_credentials()["server_token"]).empty())
        << "a failed finalisation clears nothing";
}

TEST_F(DashboardActions, SettingsSaveSendsTheTrimmedFormAndKeepsThePendingCode) {
    tunnel_client::save_node_config(Json{{"pairing_code", "WXYZ"}});
    EXPECT_EQ(
        action({{"save_config", "1"},
                {"server_name", "  Atelier  "},
                {"storage_directory", " " + (work_dir_ / "autre").string() + " "},
                {"storage_limit_gb", " 250 "},
                {"comment", "\tBaie 2\n"}}),
        (ActionOutcome{"Configuration synchronisée avec la plateforme.", "success", "overview"}));
    const Json body = last_body_to(kProfile);
    EXPECT_EQ(body["nom"], "Atelier");
    EXPECT_EQ(body["repertoire_stockage"], (work_dir_ / "autre").string());
    // The field " 250 " is sent as the number 250, not as text.
    EXPECT_EQ(body["limite_stockage_go"], 250);
    EXPECT_EQ(body["commentaire"], "Baie 2");
    // The configuration changes through the profile the platform sent back.
    const Json config = tunnel_client::load_node_config();
    EXPECT_EQ(config["server_name"], "Atelier");
    EXPECT_EQ(config["storage_limit_gb"], 250);
    // The form has no pairing code, and saving it must not wipe the one still waiting to be sent.
    EXPECT_EQ(config["pairing_code"], "WXYZ");
}

TEST_F(DashboardActions, StorageLimitThatIsNotAWholeNumberKeepsTheCurrentOne) {
    struct LimitCase {
        const char* field;  // nullptr: the field is left out
        Json sent;
    };
    // "4.5" is not cut down to 4: text that is not wholly an integer falls back to the current
    // 100, as a missing field does. A sign is accepted, so "+7" gives 7 and "-5" is passed on as
    // -5.
    const std::vector<LimitCase> cases = {
        {"abc", 100}, {"", 100},  {"4.5", 100},   {nullptr, 100},
        {"+7", 7},    {"-5", -5}, {"0", nullptr},  // 0 is passed on; the profile body sends it as
                                                   // null
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field != nullptr ? c.field : "<missing>");
        dashboard_test::FormList fields{{"server_name", "Atelier"}};
        if (c.field != nullptr) {
            fields.emplace_back("storage_limit_gb", c.field);
        }
        // The platform answers without a profile, so the local limit stays at 100.
        sim_->script("POST", kProfile, json_answer({{"ok", true}}));
        action(fields);
        EXPECT_EQ(last_body_to(kProfile)["limite_stockage_go"], c.sent);
        // The limit must still be 100 after each round, since the later cases that fall back
        // expect that value.
        EXPECT_EQ(tunnel_client::load_node_config()["storage_limit_gb"], 100);
    }
}

TEST_F(DashboardActions, SettingsSaveFailureLeavesTheConfigurationAlone) {
    // The whole configuration is kept for comparison, so a change to any of its fields would show,
    // not just one to the name.
    const Json before = tunnel_client::load_node_config();
    sim_->script("POST", kProfile, json_answer({{"message", "Refusé"}}, 500));
    EXPECT_EQ(action({{"server_name", "Nouveau nom"}}),
              (ActionOutcome{"Synchronisation impossible : " + error_of(500, "POST", kProfile),
                             "danger", "overview"}));
    EXPECT_EQ(tunnel_client::load_node_config(), before);
}

TEST_F(DashboardActions, AnActionThatCannotTakeASnapshotFailsWithTheGenericError) {
    // A storage directory that is a file: the snapshot of the pairing action cannot be built.
    const auto blocker = work_dir_ / "fichier";
    std::ofstream(blocker) << "x";
    tunnel_client::save_node_config(Json{{"storage_directory", blocker.string()}});
    // Sent with post and not action, since action expects a 302 and this answer is a 500.
    auto response = post({{"save_pairing_code", "1"}, {"pairing_code", "abcd"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Erreur interne du panneau local.");
    // The exception's own text must stay out of the headers as well as the body, which holds just
    // the fixed sentence.
    EXPECT_FALSE(response.has_header("EXCEPTION_WHAT"));
    EXPECT_FALSE(response.has_header("Location"));
    // Had the code been stored before the snapshot was taken, "ABCD" would be found here.
    EXPECT_EQ(pending_code(), "") << "the error came before the code was saved";
}

}  // namespace
}  // namespace server_config_web
