// The pure rules of the remote profile: which configuration changes a profile carries, the
// update body built from a configuration, and the merge into the node configuration.
#include "agent/remote_profile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_keys.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"

namespace tunnel_client {
namespace {

using test_support::keys_of;

// Checks both directions between the server's profile, with French member names, and the local
// node configuration. A received profile is first reduced to a set of changes, which
// apply_remote_profile then merges into the stored configuration; in the other direction,
// build_remote_profile_payload turns a configuration into the body to send. The tests share the
// installed settings and the state stores, which SetUp prepares in that order before each test.
// The merge tests check the stored configuration as well as the returned one.
class RemoteProfileRules : public ::testing::Test {
  protected:
    void SetUp() override {
        values_.SOFTWARE_VERSION = "1.1.0";
        values_.DEFAULT_API_BASE_URL = "https://api.example";
        values_.DEFAULT_STORAGE_ZONE = "bretagne";
        install_settings(values_);
        initialise_state_stores(values_, "/opt/quarvix");
    }
    // The zone and installation directory given in SetUp resurface in expected results, as
    // "bretagne" and "/opt/quarvix/stockage"; change them together.
    Settings values_;
};

// --- Changes carried by a profile ---

struct ChangesCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    Json profile;
    // Member order matters here, because the keys are also compared as a sequence.
    Json expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChangesCase. Failures then show the row's name instead of a dump of the struct.
void PrintTo(const ChangesCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds GetParam() to the shared fixture while RemoteProfileRules stays free of parameters, so the
// TEST_F cases below can use it too.
class ProfileChanges : public RemoteProfileRules,
                       public ::testing::WithParamInterface<ChangesCase> {};

TEST_P(ProfileChanges, Table) {
    const ChangesCase& c = GetParam();
    const Json changes = _config_updates_from_remote_profile(c.profile);
    EXPECT_EQ(changes, c.expected) << changes.dump();
    // The changes come out in the order of the mapping, zone last.
    EXPECT_EQ(keys_of(changes), keys_of(c.expected));
}

// Null means "keep the local value", whereas empty text and zero are real values that replace it.
// The zone is the exception: it is trimmed, and dropped if nothing remains, while a directory
// keeps its surrounding spaces. Types are not checked at this stage, so a limit of "12" stays
// text. Members outside the mapping, such as pairing_code, produce no change.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileChanges,
    ::testing::Values(
        ChangesCase{"null_profile", nullptr, Json::object()},
        ChangesCase{"empty_object", Json::object(), Json::object()},
        ChangesCase{"empty_array", Json::array(), Json::object()},
        ChangesCase{"null_members_keep_local_values",
                    {{"nom", nullptr},
                     {"repertoire_stockage", nullptr},
                     {"limite_stockage_go", nullptr},
                     {"commentaire", nullptr},
                     {"zone_stockage", nullptr}},
                    Json::object()},
        ChangesCase{"empty_text_and_zero_replace",
                    {{"commentaire", ""}, {"nom", ""}, {"limite_stockage_go", 0}},
                    {{"server_name", ""}, {"storage_limit_gb", 0}, {"comment", ""}}},
        ChangesCase{"every_member_in_mapping_order",
                    {{"zone_stockage", "alsace"},
                     {"commentaire", "Baie 2"},
                     {"limite_stockage_go", 250},
                     {"repertoire_stockage", "/srv/blobs"},
                     {"nom", "Nas salon"}},
                    {{"server_name", "Nas salon"},
                     {"storage_directory", "/srv/blobs"},
                     {"storage_limit_gb", 250},
                     {"comment", "Baie 2"},
                     {"storage_zone", "alsace"}}},
        ChangesCase{"values_kept_as_received_whatever_their_type",
                    {{"nom", 42},
                     {"repertoire_stockage", "  /srv/blobs  "},
                     {"limite_stockage_go", "12"},
                     {"commentaire", false}},
                    {{"server_name", 42},
                     {"storage_directory", "  /srv/blobs  "},
                     {"storage_limit_gb", "12"},
                     {"comment", false}}},
        ChangesCase{
            "fractional_limit_kept", {{"limite_stockage_go", 12.7}}, {{"storage_limit_gb", 12.7}}},
        ChangesCase{
            "zone_trimmed", {{"zone_stockage", "  alsace \t"}}, {{"storage_zone", "alsace"}}},
        ChangesCase{"blank_zone_ignored", {{"zone_stockage", "   "}}, Json::object()},
        ChangesCase{"empty_zone_ignored", {{"zone_stockage", ""}}, Json::object()},
        ChangesCase{"unknown_members_ignored",
                    {{"pairing_code", "ABC"}, {"heartbeat_interval", 5}, {"adresse_mac", "x"}},
                    Json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Update body ---

struct PayloadCase {
    const char* name;
    // Given to the builder as it stands, without the stores' defaults, so missing keys and odd
    // types reach it directly.
    Json config;
    // Expected members other than adresse_mac, in order.
    Json expected;
};
void PrintTo(const PayloadCase& c, std::ostream* os) {
    *os << c.name;
}

// A suite of its own, since each parameterised fixture is tied to one case type.
class ProfilePayload : public RemoteProfileRules,
                       public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(ProfilePayload, Table) {
    const PayloadCase& c = GetParam();
    Json body = build_remote_profile_payload(c.config);

    // Fatal on purpose: the lines below index the body, and indexing a missing member of a mutable
    // JSON object would insert a null instead of failing.
    ASSERT_EQ(keys_of(body),
              (std::vector<std::string>{"nom", "commentaire", "repertoire_stockage",
                                        "zone_stockage", "limite_stockage_go", "adresse_mac"}));
    // The address depends on the machine, so it is compared with a fresh reading and then removed,
    // leaving a body that the fixed rows can describe.
    EXPECT_EQ(body["adresse_mac"], get_mac_address());
    body.erase("adresse_mac");
    EXPECT_EQ(body, c.expected) << body.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfilePayload,
    ::testing::Values(PayloadCase{"values_trimmed",
                                  {{"server_name", "  Nas salon "},
                                   {"storage_directory", " /srv/blobs\n"},
                                   {"storage_zone", " alsace "},
                                   {"storage_limit_gb", 250},
                                   {"comment", "\tBaie 2 "},
                                   {"pairing_code", "ABCD"}},
                                  {{"nom", "Nas salon"},
                                   {"commentaire", "Baie 2"},
                                   {"repertoire_stockage", "/srv/blobs"},
                                   {"zone_stockage", "alsace"},
                                   {"limite_stockage_go", 250}}},
                      PayloadCase{"blank_texts_and_zero_limit_sent_as_null",
                                  {{"server_name", "   "},
                                   {"storage_directory", ""},
                                   {"storage_zone", "alsace"},
                                   {"storage_limit_gb", 0},
                                   {"comment", nullptr}},
                                  {{"nom", nullptr},
                                   {"commentaire", nullptr},
                                   {"repertoire_stockage", nullptr},
                                   {"zone_stockage", "alsace"},
                                   {"limite_stockage_go", nullptr}}},
                      PayloadCase{"missing_keys",
                                  Json::object(),
                                  {{"nom", nullptr},
                                   {"commentaire", nullptr},
                                   {"repertoire_stockage", nullptr},
                                   {"zone_stockage", "bretagne"},
                                   {"limite_stockage_go", nullptr}}},
                      PayloadCase{"blank_zone_falls_back_to_default",
                                  {{"storage_zone", "  "}, {"storage_limit_gb", 12.7}},
                                  {{"nom", nullptr},
                                   {"commentaire", nullptr},
                                   {"repertoire_stockage", nullptr},
                                   {"zone_stockage", "bretagne"},
                                   {"limite_stockage_go", 12}}},
                      PayloadCase{"null_zone_and_limit_as_text",
                                  {{"storage_zone", nullptr}, {"storage_limit_gb", " 40 "}},
                                  {{"nom", nullptr},
                                   {"commentaire", nullptr},
                                   {"repertoire_stockage", nullptr},
                                   {"zone_stockage", "bretagne"},
                                   {"limite_stockage_go", 40}}},
                      PayloadCase{"negative_fraction_truncated_toward_zero",
                                  {{"storage_limit_gb", -3.9}, {"server_name", 7}},
                                  {{"nom", "7"},
                                   {"commentaire", nullptr},
                                   {"repertoire_stockage", nullptr},
                                   {"zone_stockage", "bretagne"},
                                   {"limite_stockage_go", -3}}},
                      PayloadCase{"empty_limit_text_counts_as_zero",
                                  {{"storage_limit_gb", ""}},
                                  {{"nom", nullptr},
                                   {"commentaire", nullptr},
                                   {"repertoire_stockage", nullptr},
                                   {"zone_stockage", "bretagne"},
                                   {"limite_stockage_go", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Numeric text must be a whole number: "12.7" throws although the number 12.7 is accepted and cut
// to 12. A boolean is refused as well, not read as 1.
TEST_F(RemoteProfileRules, PayloadOfAnUnreadableLimitThrows) {
    for (const Json& limit : {Json("abc"), Json("12.7"), Json::array({1}), Json(true)}) {
        // Reloaded for each row, so the limit is the only bad value and no earlier one lingers.
        Json config = load_node_config();
        config["storage_limit_gb"] = limit;
        EXPECT_THROW(build_remote_profile_payload(config), std::invalid_argument) << limit.dump();
    }
}

// The directory is derived from the installation directory passed to the stores, and the name,
// unset by default, is sent as null.
TEST_F(RemoteProfileRules, PayloadOfTheDefaultConfiguration) {
    Json body = build_remote_profile_payload(load_node_config());
    EXPECT_EQ(body["repertoire_stockage"], "/opt/quarvix/stockage");
    EXPECT_EQ(body["zone_stockage"], "bretagne");
    EXPECT_EQ(body["limite_stockage_go"], 100);
    EXPECT_TRUE(body["nom"].is_null());
}

// --- Merge into the node configuration ---

TEST_F(RemoteProfileRules, ApplyOverlaysTheProfileAndKeepsEveryOtherKey) {
    // Each saved value has a part to play: the name and limit are to be replaced, the comment must
    // survive a null, and the pairing code must survive a profile that carries another one.
    save_node_config({{"server_name", "Ancien nom"},
                      {"comment", "garder"},
                      {"pairing_code", "ABCD-1234"},
                      {"storage_limit_gb", 40}});
    // Starting from the loaded configuration, not from the four keys saved above, brings in the
    // values of all the other keys, so the comparison also catches a change to any of them.
    Json expected = load_node_config();
    expected["server_name"] = "Nas salon";
    // Zero replaces the saved 40; a merge that skipped falsy values would leave 40 here.
    expected["storage_limit_gb"] = 0;
    expected["storage_zone"] = "alsace";

    Json returned = apply_remote_profile({{"nom", "Nas salon"},
                                          {"commentaire", nullptr},
                                          {"limite_stockage_go", 0},
                                          {"zone_stockage", " alsace "},
                                          {"pairing_code", "ZZZZ"},
                                          {"heartbeat_interval", 5}});

    // The returned value and the stored one are checked separately, since a merge could return the
    // right result without saving it.
    EXPECT_EQ(returned, expected) << returned.dump();
    EXPECT_EQ(load_node_config(), expected);
    // The key order of the configuration is kept.
    EXPECT_EQ(keys_of(load_node_config()), keys_of(DEFAULT_NODE_CONFIG()));
}

// Four ways of carrying no change: no profile, an empty one, a blank zone and a null name. Each
// must return the configuration as it was.
TEST_F(RemoteProfileRules, ApplyWithoutChangesReturnsTheConfigurationUntouched) {
    save_node_config({{"server_name", "Nas"}});
    const Json before = load_node_config();
    for (const Json& profile :
         {Json(nullptr), Json::object(), Json{{"zone_stockage", "  "}}, Json{{"nom", nullptr}}}) {
        EXPECT_EQ(apply_remote_profile(profile), before) << profile.dump();
    }
    // The loop looks only at returned values; this confirms that the stored configuration did not
    // move either.
    EXPECT_EQ(load_node_config(), before);
}

// Changing the returned object must not reach the store, so callers may edit what they get without
// saving it by accident.
TEST_F(RemoteProfileRules, ApplyReturnsACopy) {
    Json returned = apply_remote_profile({{"nom", "Nas"}});
    returned["server_name"] = "changed";
    EXPECT_EQ(load_node_config()["server_name"], "Nas");
}

// One sequence whose steps build on each other: a refusal raises the alert, the same refusal again
// adds no journal line, and an accepted directory clears the alert. Reordering the calls would
// change what the counts mean.
TEST_F(RemoteProfileRules, ARefusedStorageDirectoryIsNotMergedAndStaysAlertedUntilReplaced) {
    // The journal is emptied first because the checks below expect exact line counts.
    clear_logs();
    const Json before = load_node_config();
    // Reads the journal afresh at each call, so the same lambda serves before and after the second
    // refusal. It matches up to the opening bracket only; the reason is checked through the alert
    // text.
    const auto security_lines = [] {
        std::vector<std::string> found;
        for (const std::string& line : journal_lines()) {
            if (line.find("[WARNING] [SECURITY] Répertoire de stockage refusé : /etc (") !=
                std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };

    // The other members still apply; the root in force stays.
    Json merged = apply_remote_profile({{"nom", "Nas"}, {"repertoire_stockage", "/etc"}});
    // The refusal concerns the directory alone: it keeps its earlier value while the name from the
    // same profile is applied.
    EXPECT_EQ(merged["storage_directory"], before["storage_directory"]);
    EXPECT_EQ(merged["server_name"], "Nas");
    // The refusal is kept in the runtime state, apart from the configuration, and its text names
    // the refused directory, the reason and the directory still in use.
    const std::string alert = load_runtime_state()["storage_directory_refusal"];
    EXPECT_EQ(alert,
              "Répertoire de stockage refusé : /etc (c'est un dossier du système (/etc)). "
              "Le répertoire /opt/quarvix/stockage reste en service.");
    EXPECT_EQ(security_lines().size(), 1u);

    // The same profile read again is journalled once only.
    apply_remote_profile({{"repertoire_stockage", "/etc"}});
    // Still one line after two refusals of /etc; the count would be 2 if each reading of the
    // profile were journalled.
    EXPECT_EQ(security_lines().size(), 1u);
    EXPECT_EQ(load_node_config()["storage_directory"], before["storage_directory"]);

    // An accepted directory is merged and clears the alert.
    char pattern[] = "/tmp/qvix-profile-root-XXXXXX";
    // A fatal check, because the name in pattern is usable only if mkdtemp succeeded.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The test creates only the parent, so the directory named in the profile does not exist when
    // it is submitted.
    const std::string accepted = std::string(pattern) + "/stockage";
    apply_remote_profile({{"repertoire_stockage", accepted}});
    EXPECT_EQ(load_node_config()["storage_directory"], accepted);
    // A cleared alert is empty text, not a null or a missing key.
    EXPECT_EQ(load_runtime_state()["storage_directory_refusal"], "");
    // By now pattern holds the real folder name written by mkdtemp. The EXPECT checks above do not
    // stop the test, so this removal runs even when one of them fails.
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace tunnel_client
