// The heartbeat exchange against the platform simulator over real TLS: provisioning, the request
// body, what each answer section stores and journals, the journal cadence of successes and
// failures, malformed and absurd answers, and that no secret leaks into the journal or an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform_api.hpp"
#include "agent_fixture.hpp"
#include "common/json_keys.hpp"
#include "machine/snapshot.hpp"

namespace tunnel_client {
namespace {

using test_support::keys_of;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kHeartbeatPath = "/api/servers/heartbeat";
constexpr const char* kSuccessLine = "[HEARTBEAT] Heartbeat confirmé.";
constexpr const char* kFailureLine = "[HEARTBEAT] Heartbeat en échec: ";

platform_sim::SimAnswer raw_answer(int status, std::string body) {
    platform_sim::SimAnswer answer;
    answer.status = status;
    answer.content_type = "application/json";
    answer.body = std::move(body);
    return answer;
}

// A journal line without its timestamp and final line break: "[LEVEL] [CHANNEL] message".
std::string without_timestamp(const std::string& line) {
    std::string rest = line.substr(line.find("] ") + 2);
    if (!rest.empty() && rest.back() == '\n') {
        rest.pop_back();
    }
    return rest;
}

class Heartbeat : public testing::AgentFixture {
  protected:
    // What a snapshot carries into the heartbeat; the other snapshot keys play no part here.
    static Json snapshot() {
        return Json{{"nom", "noeud-essai"},
                    {"hote", "hote-essai"},
                    {"port", nullptr},
                    {"commentaire", "baie 3"},
                    {"repertoire_stockage", "/srv/stockage"},
                    {"zone_stockage", "france"},
                    {"limite_stockage_go", 250},
                    {"ram_go", 16},
                    {"cpu_threads", 8},
                    {"adresse_mac", "AA:BB:CC:DD:EE:01"},
                    {"espace_libre_go", 42},
                    {"score_sante", 88}};
    }

    // One exchange with the stored configuration.
    void beat() { client()._push_api_heartbeat(load_node_config(), snapshot()); }

    // The next exchange is answered with `body` (200, JSON).
    void answer_next(const Json& body) {
        sim_->script("POST", kHeartbeatPath, raw_answer(200, body.dump()));
    }
    // Every exchange is answered so until a one-shot answer comes first.
    void answer_always(const Json& body) {
        sim_->script_always("POST", kHeartbeatPath, raw_answer(200, body.dump()));
    }

    std::vector<Json> bodies_sent() const {
        std::vector<Json> bodies;
        for (const auto& request : sim_->requests_to(kHeartbeatPath)) {
            bodies.push_back(Json::parse(request.body));
        }
        return bodies;
    }

    // "[LEVEL] [CHANNEL] message" of every line on `channel`, oldest first.
    std::vector<std::string> messages_on(const std::string& channel) const {
        std::vector<std::string> found;
        for (const auto& line : lines_with("] [" + channel + "] ")) {
            found.push_back(without_timestamp(line));
        }
        return found;
    }

    std::size_t count_lines(const std::string& text) const { return lines_with(text).size(); }

    bool exchange_succeeded() {
        return client().api_connected.load() && client().last_heartbeat_error.get().empty() &&
               load_runtime_state()["last_heartbeat_status"] == "ok";
    }
};

// --- Provisioning ---------------------------------------------------------------------------

TEST_F(Heartbeat, FirstExchangeProvisionsTheNodeWhichThenUsesItsOwnToken) {
    beat();
    beat();

    const Json credentials = load_server_credentials();
    const std::string token = credentials["server_token"];
    ASSERT_FALSE(token.empty());
    EXPECT_NE(token, kBootstrapToken);
    auto requests = sim_->requests_to(kHeartbeatPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bearer_token, kBootstrapToken);
    EXPECT_EQ(requests[1].bearer_token, token);

    EXPECT_TRUE(credentials["server_id"].is_number_integer());
    EXPECT_EQ(client().server_id.get(), credentials["server_id"]);
    EXPECT_TRUE(credentials["issued_at"].is_string());
    EXPECT_FALSE(client().vault_key_b64.get().empty());
    EXPECT_EQ(client().last_heartbeat_at.get(), clock_.now());
    EXPECT_EQ(load_runtime_state()["heartbeat_success_total"], 2);

    // Only the first answer carried a token: one SECURITY line, naming the node, not the token.
    const std::string id = credentials["server_id"].dump();
    EXPECT_THAT(messages_on("SECURITY"),
                ElementsAre("[INFO] [SECURITY] Jeton individuel du serveur provisionné (serveur #" +
                            id + ")."));
}

struct ServerAuthCase {
    const char* name;
    Json answer;
    bool provisions;
    Json expected_id;  // credentials' server_id when provisioned
    std::string expected_token;
    std::string shown_id;
};

class ServerAuth : public Heartbeat, public ::testing::WithParamInterface<ServerAuthCase> {};

TEST_P(ServerAuth, SavesCredentialsClearsThePairingCodeAndJournalsEachTime) {
    const ServerAuthCase& c = GetParam();
    save_server_credentials(
        {{"server_token", "old-token"}, {"server_id", 5}, {"issued_at", "hier"}});
    save_node_config({{"pairing_code", "ABC-123"}});
    answer_always(c.answer);

    beat();
    beat();

    EXPECT_TRUE(exchange_succeeded());
    const Json credentials = load_server_credentials();
    if (c.provisions) {
        EXPECT_EQ(credentials["server_token"], c.expected_token);
        EXPECT_EQ(credentials["server_id"], c.expected_id);
        EXPECT_EQ(credentials["issued_at"], c.answer["server_auth"].value("issued_at", Json()));
        EXPECT_EQ(load_node_config()["pairing_code"], "");
        const std::string line =
            "[INFO] [SECURITY] Jeton individuel du serveur provisionné (serveur #" + c.shown_id +
            ").";
        // Written at every answer that carries a token, even the same one again.
        EXPECT_THAT(messages_on("SECURITY"), ElementsAre(line, line));
    } else {
        EXPECT_EQ(credentials,
                  (Json{{"server_token", "old-token"}, {"server_id", 5}, {"issued_at", "hier"}}));
        EXPECT_EQ(load_node_config()["pairing_code"], "ABC-123");
        EXPECT_THAT(messages_on("SECURITY"), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerAuth,
    ::testing::Values(
        ServerAuthCase{
            "top_level_id_wins",
            {{"server_id", 7},
             {"server_auth",
              {{"issued_token", " tok-1 \n"}, {"server_id", 9}, {"issued_at", "2027-01-01"}}}},
            true,
            7,
            "tok-1",
            "7"},
        ServerAuthCase{"section_id_when_top_level_absent",
                       {{"server_auth", {{"issued_token", "tok-2"}, {"server_id", 9}}}},
                       true,
                       9,
                       "tok-2",
                       "9"},
        ServerAuthCase{
            "section_id_when_top_level_empty",
            {{"server_id", ""}, {"server_auth", {{"issued_token", "tok-3"}, {"server_id", "n-9"}}}},
            true,
            "n-9",
            "tok-3",
            "n-9"},
        ServerAuthCase{"no_id_at_all",
                       {{"server_auth", {{"issued_token", "tok-4"}}}},
                       true,
                       nullptr,
                       "tok-4",
                       "?"},
        ServerAuthCase{"empty_token",
                       {{"server_auth", {{"issued_token", ""}, {"server_id", 9}}}},
                       false,
                       nullptr,
                       "",
                       ""},
        ServerAuthCase{
            "blank_token", {{"server_auth", {{"issued_token", "  \t "}}}}, false, nullptr, "", ""},
        ServerAuthCase{
            "null_token", {{"server_auth", {{"issued_token", nullptr}}}}, false, nullptr, "", ""},
        ServerAuthCase{"no_section", {{"server_id", 7}}, false, nullptr, "", ""},
        ServerAuthCase{
            "empty_array_section", {{"server_auth", Json::array()}}, false, nullptr, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Request body ---------------------------------------------------------------------------

TEST_F(Heartbeat, BodyCarriesTheSnapshotSummaryInWireOrder) {
    answer_always(Json::object());
    beat();

    auto bodies = bodies_sent();
    ASSERT_EQ(bodies.size(), 1u);
    const Json& body = bodies[0];
    EXPECT_THAT(keys_of(body),
                ElementsAre("nom", "hote", "port", "commentaire", "repertoire_stockage",
                            "zone_stockage", "limite_stockage_go", "ram_go", "cpu_threads",
                            "adresse_mac", "espace_libre_go", "score_sante", "version_logiciel",
                            "code_association", "heartbeat_interval_secondes"));
    const Json shot = snapshot();
    for (const auto& [key, value] : shot.items()) {
        EXPECT_EQ(body[key], value) << key;
    }
    EXPECT_EQ(body["version_logiciel"], "1.1.0");
    EXPECT_EQ(body["code_association"], nullptr);
    EXPECT_EQ(body["heartbeat_interval_secondes"], 120);
}

TEST_F(Heartbeat, PairingCodeIsTrimmedAndUpperCasedOrNull) {
    answer_always(Json::object());
    const std::vector<std::pair<std::string, Json>> cases = {
        {"  ab-12 x\t", "AB-12 X"}, {"Zz9", "ZZ9"}, {"", nullptr}, {"   \n", nullptr}};
    for (const auto& [stored, sent] : cases) {
        save_node_config({{"pairing_code", stored}});
        beat();
        EXPECT_EQ(bodies_sent().back()["code_association"], sent) << "'" << stored << "'";
    }
}

TEST_F(Heartbeat, IntervalIsTheConfiguredValueOr30) {
    answer_always(Json::object());
    const std::vector<std::pair<Json, long long>> cases = {
        {0, 30}, {10, 10}, {nullptr, 30}, {"45", 45}, {600, 600}};
    for (const auto& [configured, sent] : cases) {
        Json config = load_node_config();
        config["heartbeat_interval"] = configured;
        client()._push_api_heartbeat(config, snapshot());
        EXPECT_EQ(bodies_sent().back()["heartbeat_interval_secondes"], sent) << configured;
    }
}

// --- Journal cadence ------------------------------------------------------------------------

TEST_F(Heartbeat, SuccessLineAtFirstEveryTenthAndAfterARecovery) {
    answer_always({{"server_id", 7}});
    std::vector<int> written_at;
    for (int exchange = 1; exchange <= 21; ++exchange) {
        const auto before = count_lines(kSuccessLine);
        beat();
        if (count_lines(kSuccessLine) > before) {
            written_at.push_back(exchange);
        }
    }
    EXPECT_THAT(written_at, ElementsAre(1, 10, 20));
    EXPECT_EQ(without_timestamp(lines_with(kSuccessLine).front()),
              "[INFO] [HEARTBEAT] Heartbeat confirmé. Serveur #7 synchronisé, score 88/100, "
              "espace libre 42 Go.");

    sim_->script("POST", kHeartbeatPath, raw_answer(500, "{}"));
    beat();
    EXPECT_EQ(count_lines(kSuccessLine), 3u);
    beat();  // a recovery, although the 22nd success is no multiple of ten
    EXPECT_EQ(count_lines(kSuccessLine), 4u);
    beat();
    EXPECT_EQ(count_lines(kSuccessLine), 4u);
    EXPECT_EQ(load_runtime_state()["heartbeat_success_total"], 23);
}

TEST_F(Heartbeat, AnswerWithoutServerIdClearsTheFieldAndShowsAQuestionMark) {
    answer_next({{"server_id", 7}});
    beat();
    ASSERT_EQ(client().server_id.get(), 7);

    sim_->script("POST", kHeartbeatPath, raw_answer(500, "{}"));
    beat();
    EXPECT_EQ(client().server_id.get(), 7) << "a failure keeps the identifier";

    answer_next(Json::object());
    beat();
    EXPECT_EQ(client().server_id.get(), nullptr);
    EXPECT_THAT(without_timestamp(lines_with(kSuccessLine).back()),
                HasSubstr("Heartbeat confirmé. Serveur #? synchronisé"));
}

TEST_F(Heartbeat, IdenticalFailuresAreJournalledAtFirstThirdAndFifthOnly) {
    sim_->script_always("POST", kHeartbeatPath, raw_answer(500, "{}"));
    std::vector<int> written_at;
    for (int exchange = 1; exchange <= 7; ++exchange) {
        const auto before = count_lines(kFailureLine);
        beat();
        if (count_lines(kFailureLine) > before) {
            written_at.push_back(exchange);
        }
    }
    EXPECT_THAT(written_at, ElementsAre(1, 3, 5));

    const std::string error = "Erreur HTTP 500 pour POST " + sim_->base_url() + kHeartbeatPath;
    EXPECT_EQ(client().last_heartbeat_error.get(), error);
    EXPECT_FALSE(client().api_connected.load());
    EXPECT_EQ(without_timestamp(lines_with(kFailureLine).front()),
              "[ERROR] [HEARTBEAT] Heartbeat en échec: " + error);
    const Json state = load_runtime_state();
    EXPECT_EQ(state["heartbeat_failure_total"], 7);
    EXPECT_EQ(state["consecutive_heartbeat_failures"], 7);
    EXPECT_EQ(state["last_heartbeat_status"], "error");
    EXPECT_EQ(state["last_heartbeat_error"], error);
}

TEST_F(Heartbeat, AChangedFailureTextIsAlwaysJournalled) {
    // 8 failures in a row alternating between two texts, then one after a success.
    for (int exchange = 1; exchange <= 8; ++exchange) {
        sim_->script("POST", kHeartbeatPath, raw_answer(exchange % 2 ? 500 : 503, "{}"));
    }
    for (int exchange = 1; exchange <= 8; ++exchange) {
        beat();
    }
    EXPECT_EQ(count_lines(kFailureLine), 8u);

    answer_next(Json::object());
    beat();
    sim_->script("POST", kHeartbeatPath, raw_answer(503, "{}"));
    beat();
    EXPECT_EQ(count_lines(kFailureLine), 9u);
    EXPECT_EQ(load_runtime_state()["consecutive_heartbeat_failures"], 1);
    EXPECT_EQ(load_runtime_state()["heartbeat_failure_total"], 9);
}

// Every way an exchange can fail ends in the failure record, and nothing reaches the caller.
TEST_F(Heartbeat, FailuresOfEveryKindAreRecordedNotRaised) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected_error;  // a part of it
    };
    const std::vector<Case> cases = {
        {"error status", [&] { sim_->script("POST", kHeartbeatPath, raw_answer(401, "{}")); },
         "Erreur HTTP 401"},
        {"not json", [&] { sim_->script("POST", kHeartbeatPath, raw_answer(200, "<html>")); },
         "Réponse JSON invalide"},
        {"empty body", [&] { sim_->script("POST", kHeartbeatPath, raw_answer(200, "")); },
         "Réponse JSON invalide"},
        {"no token at all",
         [&] {
             values_.DEFAULT_BOOTSTRAP_SERVER_TOKEN = "";
             install_settings(values_);
         },
         std::string(MISSING_BOOTSTRAP_MESSAGE)},
    };
    int failures = 0;
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_NO_THROW(beat()) << c.name;
        ++failures;
        EXPECT_FALSE(client().api_connected.load()) << c.name;
        EXPECT_THAT(client().last_heartbeat_error.get(), HasSubstr(c.expected_error)) << c.name;
        EXPECT_EQ(load_runtime_state()["heartbeat_failure_total"], failures) << c.name;
    }
    // The missing token stops the exchange before anything is sent.
    EXPECT_EQ(sim_->requests_to(kHeartbeatPath).size(), cases.size() - 1);

    // A platform that cannot be reached.
    values_.DEFAULT_BOOTSTRAP_SERVER_TOKEN = kBootstrapToken;
    install_settings(values_);
    sim_->stop();
    EXPECT_NO_THROW(beat());
    EXPECT_EQ(load_runtime_state()["heartbeat_failure_total"], failures + 1);
    EXPECT_THAT(client().last_heartbeat_error.get(), HasSubstr(kHeartbeatPath));
}

// --- Malformed answers ----------------------------------------------------------------------

TEST_F(Heartbeat, AnswerThatIsNotAnObjectIsCountedBothWays) {
    for (const std::string body : {"[1, 2]", "null", "\"ok\"", "42"}) {
        initialise_state_stores(values_, work_dir_ / "install");
        clear_logs();
        sim_->script("POST", kHeartbeatPath, raw_answer(200, body));
        beat();

        const Json state = load_runtime_state();
        EXPECT_EQ(state["heartbeat_success_total"], 1) << body;
        EXPECT_EQ(state["heartbeat_failure_total"], 1) << body;
        EXPECT_EQ(state["consecutive_heartbeat_failures"], 1) << body;
        EXPECT_EQ(state["last_heartbeat_status"], "error") << body;
        EXPECT_FALSE(client().api_connected.load()) << body;
        EXPECT_FALSE(client().last_heartbeat_error.get().empty()) << body;
        EXPECT_EQ(count_lines(kSuccessLine), 0u) << body;
        EXPECT_EQ(count_lines(kFailureLine), 1u) << body;
    }
}

// A section that is not an object stops the success record at its step: the steps before it
// keep their effect, the ones after it do not run, and the exchange counts as failed too.
struct BadSectionCase {
    const char* section;
    Json bad_value;
    int step;  // 0 server_auth, 1 software, 2 vault, 3 account/pairing/earnings, 4 lifecycle
};

class BadSection : public Heartbeat, public ::testing::WithParamInterface<BadSectionCase> {};

TEST_P(BadSection, EarlierStepsStayLaterOnesDoNotRun) {
    const BadSectionCase& c = GetParam();
    Json answer = {{"server_id", 7},
                   {"server_auth", {{"issued_token", "tok-9"}}},
                   {"software", {{"latest_version", "1.5.0"}}},
                   {"vault", {{"key", "a2V5LWR1LWNvZmZyZQ=="}}},
                   {"account", {{"user_id", 42}, {"pseudo", "alice"}}},
                   {"pairing", {{"status", "linked"}}},
                   {"earnings", {{"total_centimes", 120}}},
                   {"lifecycle", {{"status", "retrait_demande"}}}};
    answer[c.section] = c.bad_value;
    answer_next(answer);

    beat();

    const Json state = load_runtime_state();
    EXPECT_EQ(state["heartbeat_success_total"], 1);
    EXPECT_EQ(state["heartbeat_failure_total"], 1);
    EXPECT_EQ(state["last_heartbeat_status"], "error");
    EXPECT_FALSE(client().api_connected.load());
    EXPECT_EQ(client().server_id.get(), 7) << "set before the persist steps";
    EXPECT_THAT(client().last_heartbeat_error.get(),
                HasSubstr(std::string("la section ") + c.section + " n'est pas un objet"));
    EXPECT_THAT(client().last_heartbeat_error.get(), Not(HasSubstr("a2V5")));
    EXPECT_EQ(count_lines(kSuccessLine), 0u);

    EXPECT_EQ(load_server_credentials()["server_token"] == "tok-9", c.step > 0);
    EXPECT_EQ(state["latest_version"] == "1.5.0", c.step > 1);
    EXPECT_EQ(client().vault_key_b64.get() == "a2V5LWR1LWNvZmZyZQ==", c.step > 2);
    EXPECT_EQ(state["linked_user_id"] == 42, c.step > 3);
    EXPECT_EQ(state["lifecycle_status"], "actif");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadSection,
    ::testing::Values(BadSectionCase{"server_auth", "tok-9", 0},
                      BadSectionCase{"software", Json::array({"1.5.0"}), 1},
                      BadSectionCase{"vault", "a2V5LWR1LWNvZmZyZQ==", 2},
                      BadSectionCase{"account", 5, 3}, BadSectionCase{"pairing", true, 3},
                      BadSectionCase{"earnings", "beaucoup", 3},
                      BadSectionCase{"lifecycle", Json::array({"retrait_demande"}), 4}),
    [](const auto& info) { return std::string(info.param.section); });

// Absurd values are stored as received, defaulted, or make the exchange fail; never a crash.
struct AbsurdCase {
    const char* name;
    std::string body;
    bool succeeds;
};

class AbsurdAnswer : public Heartbeat, public ::testing::WithParamInterface<AbsurdCase> {};

TEST_P(AbsurdAnswer, IsStoredDefaultedOrRecordedAsAFailure) {
    const AbsurdCase& c = GetParam();
    sim_->script("POST", kHeartbeatPath, raw_answer(200, c.body));

    EXPECT_NO_THROW(beat());

    EXPECT_EQ(exchange_succeeded(), c.succeeds) << client().last_heartbeat_error.get();
    EXPECT_EQ(load_runtime_state()["heartbeat_failure_total"], c.succeeds ? 0 : 1);
}

std::string deeply_nested(std::size_t depth) {
    return R"({"server_id": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbsurdAnswer,
    ::testing::Values(
        AbsurdCase{"huge_server_id", R"({"server_id": 1e300})", true},
        AbsurdCase{"object_server_id", R"({"server_id": {"a": [1, 2]}})", true},
        AbsurdCase{"huge_user_id",
                   R"({"account": {"user_id": 1e300}, "pairing": {"status": "linked"}})", true},
        AbsurdCase{"text_user_id",
                   R"({"account": {"user_id": "quarante-deux"}, "pairing": {"status": "linked"}})",
                   true},
        AbsurdCase{"huge_version_number", R"({"software": {"latest_version": 1e300}})", true},
        AbsurdCase{"huge_version_run",
                   R"({"software": {"latest_version": ")" + std::string(5000, '9') + R"("}})",
                   true},
        AbsurdCase{"numeric_vault_key", R"({"vault": {"key": 12345}})", true},
        AbsurdCase{"numeric_lifecycle_status", R"({"lifecycle": {"status": 5}})", true},
        AbsurdCase{"fractional_count", R"({"earnings": {"total_centimes": 12.9}})", true},
        AbsurdCase{"digit_text_count", R"({"lifecycle": {"open_task_count": " -3 "}})", true},
        AbsurdCase{"huge_float_count", R"({"earnings": {"total_centimes": 1e300}})", false},
        AbsurdCase{"number_beyond_double", R"({"earnings": {"total_centimes": 1e400}})", false},
        AbsurdCase{"count_beyond_64_bits",
                   R"({"earnings": {"today_centimes": 18446744073709551615}})", false},
        AbsurdCase{"digit_text_beyond_64_bits",
                   R"({"earnings": {"credited_centimes": "99999999999999999999"}})", false},
        AbsurdCase{"word_count", R"({"lifecycle": {"active_replica_count": "trois"}})", false},
        AbsurdCase{"array_count", R"({"lifecycle": {"active_replica_count": [1]}})", false},
        AbsurdCase{"boolean_count", R"({"earnings": {"total_centimes": true}})", false},
        AbsurdCase{"word_estimate", R"({"earnings": {"estimated_total_centimes": "beaucoup"}})",
                   false},
        AbsurdCase{"deep_nesting", deeply_nested(200000), false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Software versions ----------------------------------------------------------------------

TEST_F(Heartbeat, SoftwareLinesFollowTheOfferOncePerChange) {
    // The running version is 1.1.0. Each step: the answer, the UPDATE lines it writes, and the
    // two flags it leaves.
    struct Step {
        Json answer;
        std::vector<std::string> lines;
        bool available;
        bool required;
    };
    const std::vector<Step> steps = {
        {{{"software", {{"latest_version", "1.1"}}}}, {}, false, false},
        {{{"software", {{"latest_version", "1.2.0"}}}},
         {"[INFO] [UPDATE] Nouvelle version disponible: 1.2.0. Téléchargement: non renseigné."},
         true,
         false},
        {{{"software",
           {{"latest_version", "1.2.0"},
            {"update_url", "https://depot:mdp-3f9a@dl.test/1.2.0.zip?signature=a71c#x"}}}},
         {},
         true,
         false},
        {Json::object(), {}, true, false},
        {{{"software", {{"latest_version", "2.0"}, {"minimum_version", "1.5"}}}},
         {"[WARNING] [UPDATE] Mise à jour obligatoire détectée vers 2.0. Téléchargement: "
          "https://dl.test/1.2.0.zip."},
         true,
         true},
        {{{"software", {{"latest_version", "2.0"}}}}, {}, true, true},
        {{{"software", {{"latest_version", "1.1.0"}, {"minimum_version", "1.0"}}}},
         {"[INFO] [UPDATE] Le logiciel serveur est désormais à jour."},
         false,
         false},
        {{{"software", {{"latest_version", "1.1.0"}}}}, {}, false, false},
    };
    std::size_t seen = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        answer_next(steps[i].answer);
        beat();
        ASSERT_TRUE(exchange_succeeded()) << "step " << i;
        auto lines = messages_on("UPDATE");
        EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
                    ElementsAreArray(steps[i].lines))
            << "step " << i;
        seen = lines.size();
        const Json state = load_runtime_state();
        EXPECT_EQ(state["update_available"], steps[i].available) << "step " << i;
        EXPECT_EQ(state["update_required"], steps[i].required) << "step " << i;
    }
    // The location announced once is kept, whole, by every later offer that lacks one; the
    // journal shows it without its user information, query and fragment.
    EXPECT_EQ(load_runtime_state()["update_url"],
              "https://depot:mdp-3f9a@dl.test/1.2.0.zip?signature=a71c#x");
    for (const std::string& line : journal_lines()) {
        EXPECT_EQ(line.find("mdp-3f9a"), std::string::npos) << line;
        EXPECT_EQ(line.find("a71c"), std::string::npos) << line;
    }
}

TEST_F(Heartbeat, SoftwareMemberIsStoredAndItsAbsenceChangesNothing) {
    answer_next({{"software", {{"latest_version", "1.0"}, {"release_notes", "Corrections"}}}});
    beat();
    Json state = load_runtime_state();
    EXPECT_EQ(state["latest_version"], "1.0");
    EXPECT_EQ(state["minimum_version"], "1.1.0") << "the stored minimum is kept";
    EXPECT_EQ(state["release_notes"], "Corrections");
    EXPECT_EQ(state["update_url"], "");
    // Without a checked_at, the node's own clock in UTC.
    EXPECT_EQ(state["last_update_check_at"], "2027-01-15T08:00:00Z");

    answer_next({{"software", {{"checked_at", "2027-02-01T10:00:00Z"}}}});
    beat();
    state = load_runtime_state();
    EXPECT_EQ(state["last_update_check_at"], "2027-02-01T10:00:00Z");
    EXPECT_EQ(state["latest_version"], "1.0");
    const Json before = state;

    for (const Json& answer :
         {Json::object(), Json{{"software", nullptr}}, Json{{"software", Json::object()}}}) {
        clock_.advance(60);
        answer_next(answer);
        beat();
        state = load_runtime_state();
        for (const char* key : {"latest_version", "minimum_version", "update_url", "release_notes",
                                "update_available", "update_required", "last_update_check_at"}) {
            EXPECT_EQ(state[key], before[key]) << key << " after " << answer.dump();
        }
    }
    EXPECT_THAT(messages_on("UPDATE"), IsEmpty());
}

// --- Account and earnings -------------------------------------------------------------------

TEST_F(Heartbeat, LinkToANewAccountClearsThePairingCodeOnce) {
    save_node_config({{"pairing_code", "ABC-1"}});
    const Json linked = {
        {"account", {{"user_id", 42}, {"pseudo", "alice"}, {"courriel", "a@x.test"}}},
        {"pairing", {{"status", "linked"}, {"message", "Associé."}}}};
    answer_next(linked);
    beat();
    Json state = load_runtime_state();
    EXPECT_EQ(state["linked_user_id"], 42);
    EXPECT_EQ(state["linked_user_pseudo"], "alice");
    EXPECT_EQ(state["linked_user_courriel"], "a@x.test");
    EXPECT_EQ(state["pairing_status"], "linked");
    EXPECT_EQ(state["pairing_message"], "Associé.");
    EXPECT_EQ(load_node_config()["pairing_code"], "");

    // The same account again: no line, and a code entered since is not cleared.
    save_node_config({{"pairing_code", "NEW-2"}});
    answer_next(linked);
    beat();
    EXPECT_EQ(load_node_config()["pairing_code"], "NEW-2");

    // No account section: unlinked locally without a line; the status keeps its stored value.
    answer_next(Json::object());
    beat();
    state = load_runtime_state();
    EXPECT_EQ(state["linked_user_id"], nullptr);
    EXPECT_EQ(state["linked_user_pseudo"], "");
    EXPECT_EQ(state["linked_user_courriel"], "");
    EXPECT_EQ(state["pairing_status"], "linked");
    EXPECT_EQ(state["pairing_message"], "");

    // Linked again without a nickname: the account is named by its id.
    answer_next({{"account", {{"user_id", 43}}}, {"pairing", {{"status", "linked"}}}});
    beat();
    EXPECT_EQ(load_node_config()["pairing_code"], "");

    // "linked" without a user id links nothing.
    save_node_config({{"pairing_code", "NEW-3"}});
    answer_next({{"pairing", {{"status", "linked"}}}});
    beat();
    EXPECT_EQ(load_node_config()["pairing_code"], "NEW-3");

    EXPECT_THAT(messages_on("ACCOUNT"),
                ElementsAre("[INFO] [ACCOUNT] Serveur associé au compte alice.",
                            "[INFO] [ACCOUNT] Serveur associé au compte #43."));
}

TEST_F(Heartbeat, PairingRefusalIsWarnedOncePerStatusOrMessage) {
    const auto refusal = [](const char* status, const char* message) {
        return Json{{"pairing", {{"status", status}, {"message", message}}}};
    };
    const std::vector<Json> answers = {
        refusal("expired", "Code expiré."),
        refusal("expired", "Code expiré."),
        refusal("expired", "Code périmé."),
        refusal("invalid", "Code périmé."),
        refusal("used", ""),
        refusal("conflict", "Autre compte."),
        refusal("unknown", "Statut inconnu."),
        refusal("conflict", "Autre compte."),
    };
    for (const auto& answer : answers) {
        answer_next(answer);
        beat();
    }
    EXPECT_THAT(messages_on("ACCOUNT"),
                ElementsAre("[WARNING] [ACCOUNT] Code expiré.", "[WARNING] [ACCOUNT] Code périmé.",
                            "[WARNING] [ACCOUNT] Code périmé.", "[WARNING] [ACCOUNT] Autre compte.",
                            "[WARNING] [ACCOUNT] Autre compte."));
    EXPECT_EQ(load_runtime_state()["pairing_status"], "conflict");
}

TEST_F(Heartbeat, EarningsFollowEachAnswer) {
    answer_next({{"earnings",
                  {{"total_centimes", "123"},
                   {"today_centimes", 4.9},
                   {"estimated_total_centimes", "12.5"},
                   {"credited_centimes", 7},
                   {"last_gain_at", "2027-01-15T07:00:00Z"}}}});
    beat();
    Json state = load_runtime_state();
    EXPECT_EQ(state["gains_total_centimes"], 123);
    EXPECT_EQ(state["gains_today_centimes"], 4);
    EXPECT_EQ(state["gains_estimated_total_centimes"], 12.5);
    EXPECT_EQ(state["last_credit_centimes"], 7);
    EXPECT_EQ(state["last_gain_at"], "2027-01-15T07:00:00Z");

    answer_next(Json::object());
    beat();
    state = load_runtime_state();
    EXPECT_EQ(state["gains_total_centimes"], 0);
    EXPECT_EQ(state["gains_today_centimes"], 0);
    EXPECT_EQ(state["gains_estimated_total_centimes"], 0);
    EXPECT_EQ(state["last_credit_centimes"], 0);
    EXPECT_EQ(state["last_gain_at"], nullptr);
}

// --- Lifecycle ------------------------------------------------------------------------------

TEST_F(Heartbeat, LifecycleLinesOnStatusOrNewMessageWithTheirLevel) {
    const auto lifecycle = [](const char* status, const char* message) {
        return Json{{"lifecycle", {{"status", status}, {"message", message}}}};
    };
    struct Step {
        Json answer;
        std::vector<std::string> lines;
    };
    const std::vector<Step> steps = {
        {lifecycle("retrait_demande", ""),
         {"[WARNING] [LIFECYCLE] Cycle de vie du serveur mis à jour: retrait_demande."}},
        {lifecycle("retrait_demande", ""), {}},
        {lifecycle("relocalisation", "Relocalisation en cours."),
         {"[WARNING] [LIFECYCLE] Relocalisation en cours."}},
        {lifecycle("relocalisation", "Relocalisation en cours."), {}},
        {lifecycle("relocalisation", "Encore 2 répliques."),
         {"[WARNING] [LIFECYCLE] Encore 2 répliques."}},
        {lifecycle("pret_desinstallation", ""),
         {"[INFO] [LIFECYCLE] Cycle de vie du serveur mis à jour: pret_desinstallation."}},
        {lifecycle("actif", "Bienvenue."), {"[INFO] [LIFECYCLE] Bienvenue."}},
        {lifecycle("actif", "Bienvenue."), {}},
        {lifecycle("actif", "Bienvenue à nouveau."), {"[INFO] [LIFECYCLE] Bienvenue à nouveau."}},
        {Json::object(), {}},
        {{{"lifecycle", Json::object()}}, {}},
    };
    std::size_t seen = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        answer_next(steps[i].answer);
        beat();
        ASSERT_TRUE(exchange_succeeded()) << "step " << i;
        auto lines = messages_on("LIFECYCLE");
        EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
                    ElementsAreArray(steps[i].lines))
            << "step " << i;
        seen = lines.size();
    }
    EXPECT_EQ(load_runtime_state()["lifecycle_status"], "actif");
    EXPECT_EQ(load_runtime_state()["lifecycle_message"], "Bienvenue à nouveau.");
}

TEST_F(Heartbeat, LifecycleSectionIsStoredByItsRules) {
    answer_next({{"lifecycle",
                  {{"status", nullptr},
                   {"requested_at", "2027-01-10"},
                   {"relocation_completed_at", 17},
                   {"request_source", "proprietaire"},
                   {"active_replica_count", "3"},
                   {"open_task_count", 2.7},
                   {"can_finalize", "non"}}}});
    beat();
    const Json state = load_runtime_state();
    EXPECT_EQ(state["lifecycle_status"], "actif");
    EXPECT_EQ(state["lifecycle_message"], "");
    EXPECT_EQ(state["lifecycle_requested_at"], "2027-01-10");
    EXPECT_EQ(state["lifecycle_relocation_completed_at"], 17);
    EXPECT_EQ(state["lifecycle_uninstalled_at"], nullptr);
    EXPECT_EQ(state["lifecycle_request_source"], "proprietaire");
    EXPECT_EQ(state["lifecycle_active_replica_count"], 3);
    EXPECT_EQ(state["lifecycle_open_task_count"], 2);
    EXPECT_EQ(state["lifecycle_can_finalize"], true) << "any non-empty value is true";
    EXPECT_THAT(messages_on("LIFECYCLE"), IsEmpty()) << "status unchanged, no message";
}

// --- Secrets --------------------------------------------------------------------------------

TEST_F(Heartbeat, NeitherTokenNorVaultKeyLeaksAnywhere) {
    save_node_config({{"pairing_code", "pair-1"}});
    beat();
    const std::string first_token = load_server_credentials()["server_token"];
    const std::string vault_key = client().vault_key_b64.get();
    ASSERT_FALSE(first_token.empty());
    ASSERT_FALSE(vault_key.empty());

    // The platform forgets the node's token: the retry with the bootstrap token provisions a
    // new one.
    sim_->refuse_token(first_token);
    beat();
    const std::string second_token = load_server_credentials()["server_token"];
    ASSERT_NE(second_token, first_token);
    ASSERT_TRUE(exchange_succeeded());

    // Malformed answers whose text would quote the secrets at the point of the fault.
    std::vector<std::string> errors;
    for (const std::string& body :
         {R"({"vault": {"key": ")" + vault_key,
          R"({"server_auth": {"issued_token": ")" + second_token + "\x01\"}}",
          R"({"vault": {"key": ")" + vault_key + R"(" x})",
          R"({"vault": ")" + vault_key + R"("})"}) {
        sim_->script("POST", kHeartbeatPath, raw_answer(200, body));
        beat();
        errors.push_back(client().last_heartbeat_error.get());
        EXPECT_FALSE(errors.back().empty());
    }
    beat();
    ASSERT_TRUE(exchange_succeeded());

    const std::vector<std::string> secrets = {kBootstrapToken, first_token, second_token,
                                              vault_key};
    std::vector<std::string> texts = journal_lines();
    texts.insert(texts.end(), errors.begin(), errors.end());
    texts.push_back(load_runtime_state().dump());
    texts.push_back(load_node_config().dump());
    for (const auto& text : texts) {
        for (const auto& secret : secrets) {
            // A fragment is enough to count as a leak.
            EXPECT_THAT(text, Not(HasSubstr(secret.substr(0, 12))));
        }
    }
    EXPECT_EQ(count_lines("[SECURITY] Jeton individuel du serveur provisionné"), 2u);
}

// --- sync_now and overlapping exchanges -----------------------------------------------------

TEST_F(Heartbeat, SyncNowReportsTheExchangeAndLeavesTheScheduleAlone) {
    client().next_heartbeat_due_at = 1234.5;
    answer_next({{"server_id", 3}});
    EXPECT_TRUE(client().sync_now());
    auto bodies = bodies_sent();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["version_logiciel"], "1.1.0");
    EXPECT_TRUE(bodies[0]["espace_libre_go"].is_number_integer()) << "a real snapshot was sent";

    sim_->script("POST", kHeartbeatPath, raw_answer(502, "{}"));
    EXPECT_FALSE(client().sync_now());
    EXPECT_EQ(client().next_heartbeat_due_at.load(), 1234.5);
}

TEST_F(Heartbeat, SyncNowRaisesWhenTheSnapshotCannotBeBuilt) {
    // A storage directory below a plain file cannot be created.
    const auto blocker = work_dir_ / "fichier";
    std::ofstream(blocker) << "x";
    save_node_config({{"storage_directory", (blocker / "stockage").string()}});

    EXPECT_ANY_THROW(client().sync_now());
    EXPECT_TRUE(sim_->requests_to(kHeartbeatPath).empty());
    EXPECT_EQ(load_runtime_state()["heartbeat_failure_total"], 0);
    EXPECT_EQ(load_runtime_state()["last_heartbeat_status"], "never");
}

TEST_F(Heartbeat, OverlappingExchangesNeverUndoEachOther) {
    answer_always({{"server_id", 3}});
    TunnelClient& agent = client();
    constexpr int kPerThread = 12;
    auto run = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            agent._push_api_heartbeat(load_node_config(), snapshot());
        }
    };
    std::thread dashboard(run);
    run();
    dashboard.join();
    EXPECT_EQ(load_runtime_state()["heartbeat_success_total"], 2 * kPerThread);
}

}  // namespace
}  // namespace tunnel_client
