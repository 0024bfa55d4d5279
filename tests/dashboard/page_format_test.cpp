// The small rules of the dashboard: number and text formats of the page, the integer reading of
// the settings form, the query rules of a page view, and the redirect address of an action.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flash_location.hpp"
#include "server_config_web/actions.hpp"
#include "server_config_web/page_format.hpp"
#include "server_config_web/page_request.hpp"

namespace server_config_web {
namespace {

TEST(PageFormat, EuroAmounts) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {250, "2.50 €"},  {0, "0.00 €"},     {Json(), "0.00 €"}, {1234.5, "12.35 €"},
        {-50, "-0.50 €"}, {"abc", "0.00 €"}, {"199", "1.99 €"},  {100000000, "1000000.00 €"},
    };
    for (const auto& [centimes, shown] : cases) {
        EXPECT_EQ(euro_amount(&centimes), shown) << centimes.dump();
    }
    EXPECT_EQ(euro_amount(nullptr), "0.00 €") << "an absent value counts as 0";
}

TEST(PageFormat, CentimeAmounts) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {0.5, "0.5000 ct"},    {2.5, "2.5000 ct"},    {0, "0.0000 ct"},
        {-1.25, "-1.2500 ct"}, {Json(), "0.0000 ct"}, {0.123456, "0.1235 ct"},
    };
    for (const auto& [centimes, shown] : cases) {
        EXPECT_EQ(centime_amount(&centimes), shown) << centimes.dump();
    }
}

TEST(PageFormat, GigabytesAsTheSnapshotHoldsThem) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {100, "100 Go"},       {100.0, "100.0 Go"}, {465.7, "465.7 Go"},
        {465.76, "465.76 Go"}, {0, "0 Go"},
    };
    for (const auto& [value, shown] : cases) {
        EXPECT_EQ(gigabytes(&value), shown) << value.dump();
    }
}

TEST(PageFormat, StatusTitles) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"retrait_demande", "Retrait Demande"},
        {"actif", "Actif"},
        {"pret_desinstallation", "Pret Desinstallation"},
        {"RELOCALISATION", "Relocalisation"},
        {"deux__tirets", "Deux  Tirets"},
        {"_bord_", " Bord "},
        {"étape_deux", "étape Deux"},
        {"", ""},
    };
    for (const auto& [status, title] : cases) {
        EXPECT_EQ(status_title(status), title) << status;
    }
}

TEST(PageFormat, OnlyWebAddressesAreLinked) {
    for (const char* address : {"https://updates.example/m.json", "http://127.0.0.1:8443/u",
                                "HTTPS://UPDATES.EXAMPLE/"}) {
        EXPECT_TRUE(is_web_address(address)) << address;
    }
    for (const char* address : {"javascript:alert(1)", "data:text/html,x", "//evil.example/",
                                "https:evil", "ftp://x/", "", "manifest.json", " https://x/"}) {
        EXPECT_FALSE(is_web_address(address)) << address;
    }
}

TEST(SafeInt, WholeNumbersElseTheDefaultUnchanged) {
    const Json fallback = 100;
    const std::vector<std::pair<std::optional<std::string>, Json>> cases = {
        {"42", 42},
        {" 42 ", 42},
        {"+7", 7},
        {"-5", -5},
        {"0", 0},
        {"\t12\n", 12},
        {"", fallback},
        {"   ", fallback},
        {"abc", fallback},
        {"4.5", fallback},
        {"1e3", fallback},
        {"12abc", fallback},
        {"+-3", fallback},
        {"--3", fallback},
        {"+", fallback},
        {"- 3", fallback},
        {"99999999999999999999", fallback},
        {std::nullopt, fallback},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(_safe_int(text, fallback), expected) << text.value_or("<missing>");
    }
    // The default is whatever the configuration holds, passed on as it is.
    EXPECT_EQ(_safe_int("x", Json("12.5")), Json("12.5"));
    EXPECT_EQ(_safe_int(std::nullopt, Json()), Json());
}

TEST(PageQuery, LevelAndTabRules) {
    EXPECT_EQ(flash_level_of(std::nullopt), "success");
    EXPECT_EQ(flash_level_of(""), "success");
    EXPECT_EQ(flash_level_of("danger"), "danger");
    EXPECT_EQ(active_tab_of(std::nullopt), "overview");
    EXPECT_EQ(active_tab_of("logs"), "logs");
    EXPECT_EQ(active_tab_of("overview"), "overview");
    for (const char* other : {"", "LOGS", "logs ", "journal", "../logs"}) {
        EXPECT_EQ(active_tab_of(other), "overview") << other;
    }
}

TEST(RedirectLocation, CarriesATokenOfTheOutcomeAndTheTabButNoTextOfIt) {
    const std::vector<ActionOutcome> outcomes = {
        {"Logs locaux effacés.", "success", "logs"},
        {"Code gardé en mémoire pour le prochain heartbeat : a&b=c+d%/?#", "warning", "overview"},
        {"Ce serveur est deja associe. Aucune modification de jeton ou de code n'est autorisee "
         "depuis ce panneau.",
         "warning", "overview"},
        {"Retrait impossible : Erreur HTTP 500", "danger", "overview"}};
    std::vector<std::string> locations;
    for (const ActionOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.ok);
        const std::string location = redirect_location(outcome);
        EXPECT_EQ(location.find("ok="), std::string::npos) << location;
        EXPECT_EQ(location.find("level="), std::string::npos) << location;
        EXPECT_EQ(testing::outcome_at(location), outcome);
        locations.push_back(location);
    }
    // The same outcome twice gets two tokens.
    EXPECT_NE(redirect_location(outcomes[0]), locations[0]);
    // The tab is percent-encoded as UTF-8, whatever it holds.
    const std::string odd = redirect_location({"m", "", "-._~ é&/"});
    EXPECT_TRUE(odd.ends_with("&tab=-._~%20%C3%A9%26%2F")) << odd;
}

TEST(RedirectLocation, ALongMessageIsCutOnACharacterBoundary) {
    std::string message;
    for (int i = 0; i < 1500; ++i) {
        message += "é";  // two bytes each: 3000 bytes
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        expected += "é";
    }
    const auto cut = testing::outcome_at(redirect_location({message, "success", "overview"}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->ok, expected + "…");

    // Cut in the middle of a character: the whole character goes ("x" and 999 of them).
    const auto shifted =
        testing::outcome_at(redirect_location({"x" + message, "success", "overview"}));
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->ok, "x" + expected.substr(0, 999 * 2) + "…");
    const auto whole =
        testing::outcome_at(redirect_location({std::string(2000, 'a'), "warning", "logs"}));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->ok, std::string(2000, 'a'));
}

TEST(PairingOutcome, NamesTheHeartbeatErrorOrTheUnavailableApi) {
    EXPECT_EQ(
        pairing_outcome(true, ""),
        (ActionOutcome{"Code d'association transmis à la plateforme.", "success", "overview"}));
    EXPECT_EQ(pairing_outcome(false, "Erreur HTTP 503 pour POST https://api.example/x"),
              (ActionOutcome{"Code gardé en mémoire pour le prochain heartbeat : Erreur HTTP 503 "
                             "pour POST https://api.example/x",
                             "warning", "overview"}));
    EXPECT_EQ(pairing_outcome(false, ""),
              (ActionOutcome{"Code gardé en mémoire pour le prochain heartbeat : API indisponible",
                             "warning", "overview"}));
}

}  // namespace
}  // namespace server_config_web
