// Reading and updating the remote profile against the platform simulator: the 60-second read
// cache, the merge of what the platform answers, the update body, and the failures that must
// leave the node as it was.
#include "agent/remote_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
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

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kProfilePath = "/api/servers/profile";
// Journalled once per successful exchange, which lets the tests count successes and check that a
// failure leaves no such line.
constexpr const char* kConfigLine =
    "[INFO] [CONFIG] Paramètres serveur synchronisés avec la plateforme.";

// Reads and updates share one path and differ by method alone, so the helpers split the
// simulator's record into GET and POST. The tests use these counts to tell an answer from the
// cache from one that went to the platform.
class RemoteProfileExchange : public testing::AgentFixture {
  protected:
    std::vector<platform_sim::RecordedRequest> profile_requests(const std::string& method) const {
        std::vector<platform_sim::RecordedRequest> found;
        for (auto& request : sim_->requests_to(kProfilePath)) {
            if (request.method == method) {
                found.push_back(std::move(request));
            }
        }
        return found;
    }
    std::size_t reads() const { return profile_requests("GET").size(); }
    std::size_t updates() const { return profile_requests("POST").size(); }
    // Gives a null Json when nothing was posted, so that an empty list is not dereferenced.
    Json last_update_body() const {
        auto posted = profile_requests("POST");
        return posted.empty() ? Json() : Json::parse(posted.back().body);
    }
};

// Follows an edit out and back: the update posts the edited profile, the simulator keeps it, its
// answer is merged into the configuration, and a read after a restart recovers the same values.
TEST_F(RemoteProfileExchange, EditsTravelThroughThePlatformAndComeBackWithItsProfile) {
    save_node_config({{"pairing_code", "ABCD-1234"}});
    const std::string directory = load_node_config()["storage_directory"];

    Json answer = client().update_remote_profile(
        {{"server_name", "  Nas salon "}, {"comment", "Baie 2"}, {"storage_limit_gb", 250.9}});

    // The name is trimmed and the limit cut to whole gigabytes, 250.9 giving 250 and not 251. The
    // directory and zone were not edited and come from the stored configuration. The pairing code
    // is not among the keys sent.
    const Json body = last_update_body();
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"nom", "commentaire", "repertoire_stockage",
                                        "zone_stockage", "limite_stockage_go", "adresse_mac"}));
    EXPECT_EQ(body["nom"], "Nas salon");
    EXPECT_EQ(body["commentaire"], "Baie 2");
    EXPECT_EQ(body["repertoire_stockage"], directory);
    EXPECT_EQ(body["zone_stockage"], "france");
    EXPECT_EQ(body["limite_stockage_go"], 250);
    EXPECT_EQ(body["adresse_mac"], get_mac_address());
    EXPECT_TRUE(answer["profile"].is_object());

    // The platform's profile, not the edits themselves, is what reached the configuration.
    Json config = load_node_config();
    EXPECT_EQ(config["server_name"], "Nas salon");
    EXPECT_EQ(config["comment"], "Baie 2");
    EXPECT_EQ(config["storage_limit_gb"], 250);
    // The pairing code is not part of the exchange, so the merge has to leave the stored one in
    // place.
    EXPECT_EQ(config["pairing_code"], "ABCD-1234");
    EXPECT_EQ(lines_with(kConfigLine).size(), 1u);

    // After a restart the stores start from their defaults; the first read brings them back.
    initialise_state_stores(values_, work_dir_ / "install");
    // Forced, because the client object outlived the simulated restart and its update has just
    // opened the 60-second window; an unforced read would be answered from the cache.
    client().sync_remote_profile(true);
    config = load_node_config();
    EXPECT_EQ(config["server_name"], "Nas salon");
    EXPECT_EQ(config["storage_directory"], directory);
    EXPECT_EQ(config["storage_limit_gb"], 250);
    ASSERT_EQ(reads(), 1u);
    EXPECT_EQ(profile_requests("GET")[0].query.find("adresse_mac")->second, get_mac_address());
}

// The clock is moved by hand to test both sides of the limit. With the first read at T, T+59 is
// still cached; the forced read at T+59 opens a new window, which holds at 59.5 s and has expired
// at exactly 60 s.
TEST_F(RemoteProfileExchange, ReadIsCachedForSixtySecondsUnlessForced) {
    save_node_config({{"server_name", "Nas"}});
    client().sync_remote_profile();
    ASSERT_EQ(reads(), 1u);
    EXPECT_TRUE(client().remote_profile_loaded.load());
    EXPECT_EQ(client().last_remote_profile_sync_at.load(), clock_.now());

    clock_.advance(59);
    Json cached = client().sync_remote_profile();
    EXPECT_EQ(reads(), 1u) << "59 s after a success the cache answers";
    // The cached answer is built from the local configuration and has the shape {ok, profile}; it
    // does not repeat the platform's last answer.
    EXPECT_EQ(cached, (Json{{"ok", true}, {"profile", load_node_config()}}));

    client().sync_remote_profile(true);
    EXPECT_EQ(reads(), 2u) << "a forced read always goes out";

    clock_.advance(59.5);
    client().sync_remote_profile();
    EXPECT_EQ(reads(), 2u) << "the forced read restarted the window";
    clock_.advance(0.5);
    client().sync_remote_profile();
    EXPECT_EQ(reads(), 3u) << "60 s after a success the read goes out";
}

// The recorded time decides when the cache expires, so the moment it is taken matters: for a read,
// the wait for the answer counts against the 60 seconds; for an update it does not.
TEST_F(RemoteProfileExchange, ReadTimeIsTakenBeforeTheRequestUpdateTimeAfterTheAnswer) {
    // A clock that reads 1000 until the platform has seen the exchange, then 2000.
    auto method = std::make_shared<std::string>();
    TunnelClient::Options options;
    // The clock looks at the simulator's record for the current method, so it jumps by itself once
    // the request has arrived. The method is held by a shared pointer because the client copies
    // its options, yet the test has to switch from GET to POST afterwards.
    options.now = [this, method] { return profile_requests(*method).empty() ? 1000.0 : 2000.0; };
    options.request_timeout = std::chrono::seconds(5);
    // Replaces the fixture's client, because the clock is part of the options given at
    // construction.
    client_ = std::make_unique<TunnelClient>(options);

    *method = "GET";
    client_->sync_remote_profile(true);
    EXPECT_EQ(client_->last_remote_profile_sync_at.load(), 1000.0);

    *method = "POST";
    client_->update_remote_profile({{"comment", "x"}});
    EXPECT_EQ(client_->last_remote_profile_sync_at.load(), 2000.0);
}

// The clock does not move between attempts, so if a failure opened the window the second call
// would be answered locally and the count would stay at 1.
TEST_F(RemoteProfileExchange, UntilAReadSucceedsEveryReadGoesOut) {
    sim_->script_always("GET", kProfilePath, json_answer({{"error", "indisponible"}}, 503));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_THROW(client().sync_remote_profile(), std::exception);
        EXPECT_EQ(reads(), static_cast<std::size_t>(attempt));
    }
    // Both fields keep their initial values; a failed read must not look like a loaded profile.
    EXPECT_FALSE(client().remote_profile_loaded.load());
    EXPECT_EQ(client().last_remote_profile_sync_at.load(), 0.0);
}

TEST_F(RemoteProfileExchange, AFailedReadKeepsTheCacheFieldsAndTheNextReadGoesOut) {
    client().sync_remote_profile();
    const double succeeded_at = clock_.now();
    // Exactly enough to expire the first read, so the next call really goes out and meets the
    // scripted error.
    clock_.advance(60);

    sim_->script("GET", kProfilePath, json_answer({{"error", "panne"}}, 500));
    EXPECT_THROW(client().sync_remote_profile(), support::http::HttpStatusError);
    EXPECT_TRUE(client().remote_profile_loaded.load());
    // The old success time is kept, not moved to the failure. That is why the following read, at
    // the same clock time, is still past its 60 seconds and goes out: success, failure, success
    // makes three.
    EXPECT_EQ(client().last_remote_profile_sync_at.load(), succeeded_at);

    client().sync_remote_profile();
    EXPECT_EQ(reads(), 3u);
    EXPECT_EQ(client().last_remote_profile_sync_at.load(), clock_.now());
}

// One answer exercises several rules: null leaves the name alone, an empty comment erases the
// stored one, a limit of 0 is stored as 0, the zone is trimmed, and an unknown field is dropped.
TEST_F(RemoteProfileExchange, ProfileMergeRulesEndToEnd) {
    save_node_config({{"server_name", "Nas"}, {"comment", "ancien"}, {"pairing_code", "ABCD"}});
    const Json before = load_node_config();
    sim_->script("GET", kProfilePath,
                 json_answer({{"profile",
                               {{"nom", nullptr},
                                {"commentaire", ""},
                                {"limite_stockage_go", 0},
                                {"zone_stockage", "  alsace  "},
                                {"champ_inconnu", "ignoré"}}}}));

    client().sync_remote_profile(true);

    // Starts from the whole earlier configuration, so a change to any other key fails the
    // comparison too.
    Json expected = before;
    expected["comment"] = "";
    expected["storage_limit_gb"] = 0;
    expected["storage_zone"] = "alsace";
    EXPECT_EQ(load_node_config(), expected);

    // A blank zone changes nothing; a value of another JSON type is stored as received.
    sim_->script("GET", kProfilePath,
                 json_answer({{"profile", {{"zone_stockage", "   "}, {"nom", 42}}}}));
    client().sync_remote_profile(true);
    expected["server_name"] = 42;
    EXPECT_EQ(load_node_config(), expected);

    // The stored 0 goes back to the platform as null; the zone is the one received.
    sim_->script("POST", kProfilePath, json_answer({{"message", "ok"}}));
    // No edits, so the body shows how the stored values are translated: the empty comment and the
    // limit of 0 become null, and the number 42 stored as the name is sent as the text "42".
    client().update_remote_profile(Json::object());
    const Json body = last_update_body();
    EXPECT_TRUE(body["limite_stockage_go"].is_null());
    EXPECT_TRUE(body["commentaire"].is_null());
    EXPECT_EQ(body["nom"], "42");
    EXPECT_EQ(body["zone_stockage"], "alsace");
}

// The edits go into a copy used to build the body. Without a profile in the answer there is
// nothing to merge, so the stored configuration stays as it was although the update itself
// succeeded.
TEST_F(RemoteProfileExchange, UpdateAnswerWithoutProfileLeavesTheConfigurationAlone) {
    save_node_config({{"server_name", "Nas"}});
    const Json before = load_node_config();
    sim_->script("POST", kProfilePath, json_answer({{"message", "Profil enregistré."}}));

    Json answer = client().update_remote_profile(
        {{"server_name", "Nouveau"}, {"comment", "note"}, {"pairing_code", "WXYZ"}});

    EXPECT_EQ(answer, (Json{{"message", "Profil enregistré."}}));
    EXPECT_EQ(last_update_body()["nom"], "Nouveau");
    EXPECT_EQ(load_node_config(), before) << "the merged copy is never saved";
    EXPECT_EQ(lines_with(kConfigLine).size(), 1u);
    EXPECT_TRUE(client().remote_profile_loaded.load());
    EXPECT_EQ(client().last_remote_profile_sync_at.load(), clock_.now());

    // The update counts as a success for the read cache.
    clock_.advance(59);
    // Not forced, and no read has gone out before, so a count of 0 can only come from the window
    // the update opened.
    client().sync_remote_profile();
    EXPECT_EQ(reads(), 0u);
}

// Edits outside the permitted keys are dropped before the body is built and before the request is
// addressed. Had the edited base URL been used, the request would have gone to port 1 and the
// simulator would have counted no update.
TEST_F(RemoteProfileExchange, UpdateDropsKeysTheOwnerCannotEdit) {
    const Json before = load_node_config();
    client().update_remote_profile({{"storage_zone", "mars"},
                                    {"heartbeat_interval", 5},
                                    {"api_base_url", "https://127.0.0.1:1"},
                                    {"comment", "ok"}});

    ASSERT_EQ(updates(), 1u) << "the configured base URL was used";
    const Json body = last_update_body();
    EXPECT_EQ(body["zone_stockage"], "france");
    EXPECT_EQ(body["commentaire"], "ok");
    const Json after = load_node_config();
    EXPECT_EQ(after["storage_zone"], before["storage_zone"]);
    EXPECT_EQ(after["heartbeat_interval"], before["heartbeat_interval"]);
    EXPECT_EQ(after["api_base_url"], before["api_base_url"]);
    EXPECT_EQ(after["comment"], "ok");
}

// The body is built before anything is sent, so a stored limit that cannot be read as a number
// stops the update with no request, no journal line and no change to the cache fields.
TEST_F(RemoteProfileExchange, UnreadableStorageLimitFailsBeforeAnythingIsSent) {
    // Plants the bad value through the merge, which stores a value of another JSON type as
    // received.
    apply_remote_profile({{"limite_stockage_go", "beaucoup"}});

    EXPECT_THROW(client().update_remote_profile({{"comment", "x"}}), std::invalid_argument);
    EXPECT_EQ(updates(), 0u);
    EXPECT_FALSE(client().remote_profile_loaded.load());
    EXPECT_TRUE(lines_with(kConfigLine).empty());

    // An edit of the limit itself replaces the unreadable value in the body.
    client().update_remote_profile({{"storage_limit_gb", "30"}});
    // Text that holds a number is accepted: "30" is sent as the number 30, and the unreadable
    // stored value is no longer consulted.
    EXPECT_EQ(last_update_body()["limite_stockage_go"], 30);
}

struct BadAnswer {
    const char* name;
    int status;
    std::string body;
};
// GoogleTest finds this by the parameter's type, so it has to stay in the same namespace as
// BadAnswer. Without it, a failure would print the struct's raw bytes instead of the case name.
void PrintTo(const BadAnswer& c, std::ostream* os) {
    *os << c.name;
}

class RemoteProfileBadAnswer : public RemoteProfileExchange,
                               public ::testing::WithParamInterface<BadAnswer> {};

// The same bad answer is queued once for a read and once for an update. Both must throw, and the
// configuration, the cache fields and the journal must be as they were before.
TEST_P(RemoteProfileBadAnswer, BothExchangesRaiseAndApplyNothing) {
    const BadAnswer& c = GetParam();
    save_node_config({{"server_name", "Nas"}, {"comment", "garder"}});
    const Json before = load_node_config();
    const platform_sim::SimAnswer answer = answer_of(c.status, "application/json", c.body);
    sim_->script("GET", kProfilePath, answer);
    sim_->script("POST", kProfilePath, answer);

    for (bool update : {false, true}) {
        try {
            if (update) {
                client().update_remote_profile({{"comment", "autre"}});
            } else {
                // Needs no forcing: nothing has been loaded yet, so the read goes out.
                client().sync_remote_profile();
            }
            // ADD_FAILURE lets the loop continue, so the update is still tested when the read
            // wrongly succeeds.
            ADD_FAILURE() << (update ? "update" : "read") << " did not raise";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), Not(HasSubstr(kBootstrapToken)));
        }
    }

    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(updates(), 1u);
    EXPECT_EQ(load_node_config(), before);
    EXPECT_FALSE(client().remote_profile_loaded.load());
    EXPECT_EQ(client().last_remote_profile_sync_at.load(), 0.0);
    EXPECT_TRUE(lines_with("[CONFIG]").empty()) << "failures are left to the callers to journal";

    // Nothing was cached, so the next read goes to the platform (the model answers it).
    client().sync_remote_profile();
    // The single scripted GET answer was used up in the loop, so this read is the second one and
    // succeeds.
    EXPECT_EQ(reads(), 2u);
    EXPECT_TRUE(client().remote_profile_loaded.load());
}

// Four kinds of refusal: an error status, a body that is not JSON, JSON that is not an object, and
// a non-empty profile that is not an object. Several bodies carry the name "Pirate", which would
// show in the configuration if it were applied despite the error.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteProfileBadAnswer,
    ::testing::Values(BadAnswer{"error_status", 500, R"({"profile": {"nom": "Pirate"}})"},
                      BadAnswer{"refused_token", 401, R"({"error": "jeton"})"},
                      BadAnswer{"not_json", 200, "<html>maintenance</html>"},
                      BadAnswer{"json_array", 200, R"([{"profile": {"nom": "Pirate"}}])"},
                      BadAnswer{"json_text", 200, R"("profile")"},
                      BadAnswer{"profile_is_an_array", 200, R"({"profile": [{"nom": "Pirate"}]})"},
                      BadAnswer{"profile_is_text", 200, R"({"profile": "Pirate"})"},
                      BadAnswer{"profile_is_a_number", 200, R"({"profile": 5})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the table above: an empty value counts as no profile whatever its type. So 0,
// "" and [] are accepted, where 5, "Pirate" and a filled array raise an error.
TEST_F(RemoteProfileExchange, EmptyProfileOfAnyKindIsAcceptedAndChangesNothing) {
    save_node_config({{"server_name", "Nas"}});
    const Json before = load_node_config();
    for (const char* body : {R"({})", R"({"profile": null})", R"({"profile": []})",
                             R"({"profile": false})", R"({"profile": 0})", R"({"profile": ""})"}) {
        sim_->script("GET", kProfilePath, answer_of(200, "application/json", body));
        // Forced, because the first success would otherwise answer the later bodies from the cache
        // and leave them untested.
        EXPECT_NO_THROW(client().sync_remote_profile(true)) << body;
        EXPECT_EQ(load_node_config(), before) << body;
    }
    EXPECT_TRUE(client().remote_profile_loaded.load());
}

}  // namespace
}  // namespace tunnel_client
