// The owner's alerts whose cause is the platform link or a task, raised and cleared against the
// platform simulator over real TLS: the platform refusing the node's token, heartbeats failing
// for more than 10 minutes, a platform clock far from the machine's, an integrity incident, a
// vault the current key cannot open.
#include "owner_insight/owner_alerts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/agent_fixture.hpp"
#include "integration/sim_answers.hpp"
#include "node_state/state_store.hpp"
#include "support/crypto.hpp"

namespace tunnel_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kHeartbeatPath = "/api/servers/heartbeat";

class OwnerAlertsAgainstThePlatform : public testing::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        ::setenv("TMPDIR", work_dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        AgentFixture::TearDown();
    }

    // The alerts as the node sees them now, on the agent's clock.
    std::vector<OwnerAlert> alerts() {
        return evaluate_owner_alerts(Json::object(), load_runtime_state(), VaultTally{},
                                     clock_.now());
    }

    std::vector<std::string> alert_ids() {
        std::vector<std::string> ids;
        for (const auto& alert : alerts()) {
            ids.push_back(alert.id);
        }
        return ids;
    }

    bool beat() { return client().sync_now(); }

    static Json task_snapshot() {
        return Json{{"nom", "noeud-essai"},
                    {"zone_stockage", "france"},
                    {"adresse_mac", "AA:BB:CC:DD:EE:01"}};
    }

    bool process() { return client()._process_one_task(load_node_config(), task_snapshot()); }
};

TEST_F(OwnerAlertsAgainstThePlatform, TokenRefusedByThePlatformUntilItIsAcceptedAgain) {
    ASSERT_TRUE(beat());
    const std::string token = load_server_credentials()["server_token"];
    ASSERT_FALSE(token.empty());
    EXPECT_THAT(alert_ids(), IsEmpty());

    // The server token refused but the bootstrap token accepted: the node is provisioned
    // again, nothing for the owner to do.
    sim_->refuse_token(token);
    ASSERT_TRUE(beat());
    EXPECT_THAT(alert_ids(), IsEmpty());

    // Every token refused: the alert, stamped with the first refusal.
    sim_->refuse_token(load_server_credentials()["server_token"]);
    sim_->refuse_token(kBootstrapToken);
    EXPECT_FALSE(beat());
    ASSERT_THAT(alert_ids(), ElementsAre("jeton_refuse"));
    const double since = *alerts().front().since;
    EXPECT_FALSE(beat());
    EXPECT_EQ(*alerts().front().since, since) << "a run of refusals keeps its start";

    // Any answer that is not a refusal ends it, even an error of another kind.
    sim_->clear_token_overrides();
    sim_->script("POST", kHeartbeatPath, test_support::json_answer(Json::object(), 503));
    EXPECT_FALSE(beat());
    EXPECT_THAT(alert_ids(), IsEmpty());
}

TEST_F(OwnerAlertsAgainstThePlatform, HeartbeatsFailingForMoreThanTenMinutes) {
    ASSERT_TRUE(beat());
    sim_->script_always("POST", kHeartbeatPath, test_support::json_answer(Json::object(), 503));
    const double first_failure = clock_.now();
    EXPECT_FALSE(beat());
    EXPECT_THAT(alert_ids(), IsEmpty());

    clock_.advance(9 * 60);
    EXPECT_FALSE(beat());
    EXPECT_THAT(alert_ids(), IsEmpty()) << "9 minutes of failures";

    clock_.advance(61);
    EXPECT_FALSE(beat());
    const auto raised = alerts();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].id, "heartbeat_en_echec");
    EXPECT_EQ(raised[0].since, first_failure);
    EXPECT_THAT(raised[0].detail,
                HasSubstr("3 échecs consécutifs. Dernière erreur : Erreur HTTP 503"));

    sim_->clear_scripts();
    ASSERT_TRUE(beat());
    EXPECT_THAT(alert_ids(), IsEmpty());
    EXPECT_TRUE(load_runtime_state()["heartbeat_failing_since"].is_null());
}

TEST_F(OwnerAlertsAgainstThePlatform, PlatformClockFarFromTheMachinesIsReadFromItsDateHeader) {
    struct Step {
        int offset_seconds;  // the platform's clock minus the machine's
        std::vector<std::string> expected;
    };
    const std::vector<Step> steps = {
        {0, {}},
        {90, {}},
        {-300, {"horloge_decalee"}},  // the platform behind: this machine is ahead
        {-100, {}},
        {3600, {"horloge_decalee"}},
        {0, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offset_seconds);
        sim_->set_clock_offset(std::chrono::seconds(step.offset_seconds));
        ASSERT_TRUE(beat());
        EXPECT_EQ(alert_ids(), step.expected);
        const long long skew = load_runtime_state()["platform_clock_skew_seconds"];
        EXPECT_NEAR(static_cast<double>(skew), -step.offset_seconds, 3.0);
    }
    sim_->set_clock_offset(std::chrono::seconds(-300));
    beat();
    EXPECT_THAT(alerts().front().detail, HasSubstr("Elle avance de 5 min"));
    sim_->set_clock_offset(std::chrono::seconds(3600));
    beat();
    // The header has whole seconds: an hour behind reads as 59 min 59 s or 1 h 00 min.
    EXPECT_THAT(alerts().front().detail,
                ::testing::MatchesRegex("Elle retarde de (59 min 59 s|1 h 00 min) sur l'heure de "
                                        "la plateforme\\."));
}

TEST_F(OwnerAlertsAgainstThePlatform, IntegrityIncidentsOfTheLastDay) {
    client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x5a')));
    for (int i = 0; i < 2; ++i) {
        const long long id = sim_->model().queue_task(
            {{"type_operation", "stocker_blob"},
             {"identifiant_blob", "feedc0de"},
             {"payload", {{"checksum_blob_sha256", support::crypto::sha256_hex("autre")}}}});
        sim_->model().set_blob_body(id, "contenu");
        EXPECT_FALSE(process());
        clock_.advance(3600);
    }
    auto raised = alerts();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].id, "incidents_integrite");
    EXPECT_EQ(raised[0].title, "2 incidents d'intégrité ces dernières 24 heures.");
    EXPECT_THAT(raised[0].detail, HasSubstr("Dernier incident : "));

    // A good store is no incident; a day after the last one, the alert is gone.
    const long long good = sim_->model().queue_task(
        {{"type_operation", "stocker_blob"}, {"identifiant_blob", "c0ffee"}});
    sim_->model().set_blob_body(good, "contenu");
    EXPECT_TRUE(process());
    clock_.advance(22 * 3600);
    EXPECT_THAT(alert_ids(), ElementsAre("incidents_integrite"));
    clock_.advance(3600);
    EXPECT_THAT(alert_ids(), IsEmpty());
}

TEST_F(OwnerAlertsAgainstThePlatform, AVaultTheCurrentKeyCannotOpenUntilATaskSucceeds) {
    const std::string right_key = support::crypto::base64_encode(std::string(32, '\x5a'));
    client().vault_key_b64.set(right_key);
    const long long stored = sim_->model().queue_task(
        {{"type_operation", "stocker_blob"}, {"identifiant_blob", "b10b"}});
    sim_->model().set_blob_body(stored, "contenu du blob");
    ASSERT_TRUE(process());

    // Another key (another installation's vault, or a key the platform changed).
    client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x11')));
    sim_->model().queue_task({{"type_operation", "recuperer_blob"},
                              {"identifiant_blob", "b10b"},
                              {"payload", {{"chemin_relatif", "vault://b10b"}}}});
    const double refused_at = clock_.now();
    EXPECT_FALSE(process());
    ASSERT_THAT(alert_ids(), ElementsAre("cle_coffre"));
    EXPECT_EQ(alerts().front().since, refused_at);

    client().vault_key_b64.set(right_key);
    sim_->model().queue_task({{"type_operation", "recuperer_blob"},
                              {"identifiant_blob", "b10b"},
                              {"payload", {{"chemin_relatif", "vault://b10b"}}}});
    ASSERT_TRUE(process());
    EXPECT_THAT(alert_ids(), IsEmpty());
}

}  // namespace
}  // namespace tunnel_client
