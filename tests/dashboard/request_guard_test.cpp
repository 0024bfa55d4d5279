// Who may use the dashboard: requests that do not name the dashboard as their Host, and POSTs
// sent from another origin, are refused with 403 and change nothing; every answer carries the
// security headers. Also the page view over HTTP: its query rules and a platform that is down.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "dashboard_fixture.hpp"
#include "node_state/journal.hpp"
#include "server_config_web/actions.hpp"
#include "server_config_web/request_guard.hpp"
#include "support/crypto.hpp"

namespace server_config_web {
namespace {

using testing::DashboardFixture;

// Every test starts with exactly one known line in the journal. Since the clear_logs action
// empties the journal, that line shows whether a POST took effect: still there means nothing ran,
// gone means the action did.
class DashboardGuard : public DashboardFixture {
  protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        tunnel_client::append_log("Ligne témoin.");
    }

    // Asks for exactly one line, not just for the known one to be present, so a refusal that wrote
    // its own journal entry would fail here as well as one that cleared the journal.
    bool journal_untouched() const {
        const auto lines = tunnel_client::journal_lines();
        return lines.size() == 1 && lines.front().find("Ligne témoin.") != std::string::npos;
    }

    // Read from the running server, so the expected hosts and origins follow whatever port it
    // listens on.
    std::string port_text() const { return std::to_string(server_->port()); }
};

TEST_F(DashboardGuard, RequestsNamingAnotherHostAreRefused) {
    const std::vector<std::string> foreign_hosts = {
        "evil.example",
        "evil.example:" + port_text(),
        "127.0.0.1",
        "127.0.0.1:" + std::to_string(server_->port() + 1),
        "localhost",
        "127.0.0.1.evil.example:" + port_text(),
        "[::1]:" + port_text(),
        "0.0.0.0:" + port_text(),
    };
    for (const auto& host : foreign_hosts) {
        SCOPED_TRACE(host);
        auto page = get("/", {{"Host", host}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page.status, 403);
        EXPECT_EQ(page.body.find("Panneau local"), std::string::npos);

        // The Origin sent here is the dashboard's own, so the Host is the only reason left for the
        // 403.
        auto action = post({{"clear_logs", "1"}}, {{"Host", host}, {"Origin", own_origin()}});
        ASSERT_TRUE(action);
        EXPECT_EQ(action.status, 403);
        // An action that runs answers with a redirect carrying its outcome, so a missing Location
        // confirms that none was produced.
        EXPECT_FALSE(action.has_header("Location"));
        EXPECT_TRUE(journal_untouched());
    }
    EXPECT_TRUE(sim_->requests().empty()) << "a refused page view refreshes nothing";
}

TEST_F(DashboardGuard, BothLoopbackNamesOfTheDashboardAreAccepted) {
    // The mixed-case spelling requires the host name to be compared without regard to case.
    for (const auto& host :
         {"127.0.0.1:" + port_text(), "localhost:" + port_text(), "LocalHost:" + port_text()}) {
        SCOPED_TRACE(host);
        auto page = get("/", {{"Host", host}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page.status, 200);
    }
}

TEST_F(DashboardGuard, PostsFromAnotherOriginAreRefusedAndChangeNothing) {
    const std::string own = own_origin();
    const std::string local = "http://localhost:" + port_text();
    // Adds a digit to the port: with port 5040 the origin would end in ":50400", which still
    // starts with the dashboard's own origin. A comparison by prefix would accept it.
    const std::string next_port = own + "0";
    // Each case reads {{Origin, Referer}, allowed}. An empty string means the header is not sent
    // at all; a header that is present but empty is covered by RequestGuardRules below.
    const std::vector<std::pair<std::pair<std::string, std::string>, bool>> cases = {
        {{"", ""}, true},  // no header at all: a local program, not a browser
        {{own, ""}, true},
        {{local, ""}, true},
        {{"", own + "/?tab=logs"}, true},
        {{"", local + "/"}, true},
        {{own, "http://evil.example/"}, true},  // the Origin decides when there is one
        {{"http://evil.example", ""}, false},
        {{"null", ""}, false},
        {{"null", own + "/"}, false},
        {{"https://127.0.0.1:" + port_text(), ""}, false},
        {{next_port, ""}, false},
        {{own + ".evil.example", ""}, false},
        {{"http://evil.example", own + "/"}, false},
        {{"", "http://evil.example/?u=" + own}, false},
        {{"", next_port + "/"}, false},
        {{"", own + ".evil.example/"}, false},
        {{"", "null"}, false},
    };
    for (const auto& [headers, allowed] : cases) {
        const auto& [origin, referer] = headers;
        SCOPED_TRACE("Origin '" + origin + "' Referer '" + referer + "'");
        dashboard_test::HeaderList sent;
        if (!origin.empty()) {
            sent.emplace_back("Origin", origin);
        }
        if (!referer.empty()) {
            sent.emplace_back("Referer", referer);
        }
        auto response = post({{"clear_logs", "1"}}, sent);
        ASSERT_TRUE(response);
        if (allowed) {
            EXPECT_EQ(response.status, 302);
            EXPECT_TRUE(tunnel_client::journal_lines().empty());
            // The accepted POST has just emptied the journal. Without putting the line back, the
            // next refused case would fail journal_untouched(), and the next accepted one would
            // find an empty journal whether or not it cleared anything.
            tunnel_client::append_log("Ligne témoin.");
        } else {
            EXPECT_EQ(response.status, 403);
            EXPECT_TRUE(journal_untouched());
        }
    }
}

TEST_F(DashboardGuard, EveryAnswerCarriesTheSecurityHeaders) {
    // The page's own style block, by its digest: the policy must allow exactly what is served.
    auto page = get("/");
    ASSERT_TRUE(page);
    // The match holds iterators into page.body, so page must stay alive and unchanged until
    // style[1] has been copied out.
    std::smatch style;
    ASSERT_TRUE(std::regex_search(page.body, style, std::regex("<style>([^<]*)</style>")));
    support::crypto::Sha256Hasher hasher;
    hasher.update(style[1].str());
    std::string digest_bytes;
    const std::string hex = hasher.finish_hex();
    // The policy wants the Base64 of the raw digest, not of its hex text, so each pair of hex
    // digits becomes one byte: "4a" gives 4 * 16 + 10 = 74. The 64 digits make 32 bytes.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        digest_bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    const std::string policy = "default-src 'none'; style-src 'self' 'sha256-" +
                               support::crypto::base64_encode(digest_bytes) +
                               "'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

    // The status checks at the end pick answers by position, so a new entry belongs after the
    // existing ones or the indexes must change with it.
    std::vector<std::pair<std::string, dashboard_test::Answer>> answers;
    answers.emplace_back("page", get("/"));
    answers.emplace_back("action", post({{"clear_logs", "1"}}));
    answers.emplace_back("refused", get("/", {{"Host", "evil.example"}}));
    answers.emplace_back("unknown path", get("/inconnu"));
    answers.emplace_back("method not allowed", http_->send("PUT", "/", {}, nullptr));
    // An ordinary file stands where the storage directory should be, which makes the last action
    // end in a 500. This comes after the other requests because the saved configuration stays in
    // force for whatever follows.
    const auto blocker = work_dir_ / "fichier";
    std::ofstream(blocker) << "x";
    tunnel_client::save_node_config(support::Json{{"storage_directory", blocker.string()}});
    answers.emplace_back("server error",
                         post({{"save_pairing_code", "1"}, {"pairing_code", "AB"}}));
    for (auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.header("Content-Security-Policy"), policy);
        EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer.header("Referrer-Policy"), "same-origin");
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    }
    EXPECT_EQ(answers[0].second.status, 200);
    EXPECT_EQ(answers[0].second.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answers[1].second.status, 302);
    EXPECT_EQ(answers[2].second.status, 403);
    EXPECT_EQ(answers[3].second.status, 404);
    EXPECT_EQ(answers[5].second.status, 500);
}

TEST_F(DashboardGuard, PageViewAppliesItsQueryRules) {
    // An outcome with an empty level, on a tab the page does not know.
    auto page = get(redirect_location({"Bonjour <b>", "", "journal"}));
    ASSERT_TRUE(page);
    // An empty level falls back to the success style, and the markup in the message comes out
    // escaped.
    EXPECT_NE(page.body.find("alert alert-success border-0 shadow-sm\" role=\"alert\">Bonjour "
                             "&lt;b&gt;</div>"),
              std::string::npos);
    EXPECT_NE(page.body.find("Heartbeat API"), std::string::npos) << "an unknown tab: overview";

    page = get(redirect_location({"", "danger", "logs"}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page.body.find("role=\"alert\""), std::string::npos) << "an empty message: no alert";
    EXPECT_NE(page.body.find("Journal du logiciel serveur"), std::string::npos);
    EXPECT_NE(page.body.find("Ligne témoin."), std::string::npos);
}

TEST_F(DashboardGuard, PageViewRefreshesTheProfileAtMostOncePerMinute) {
    ASSERT_TRUE(get("/"));
    ASSERT_TRUE(get("/?tab=logs"));
    EXPECT_EQ(sim_->requests_to("/api/servers/profile").size(), 1u);
    // The clock is moved by hand, so nothing waits. Exactly 60 seconds is already enough for a
    // second refresh; the limit is inclusive.
    clock_.advance(60);
    ASSERT_TRUE(get("/"));
    EXPECT_EQ(sim_->requests_to("/api/servers/profile").size(), 2u);
}

TEST_F(DashboardGuard, PageStillRendersWithThePlatformDown) {
    sim_->stop();
    // This failed synchronisation has to come before the page view: it leaves the heartbeat error
    // that the last check looks for.
    ASSERT_FALSE(client().sync_now());
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<div class=\"card-value\">Coupe</div>"), std::string::npos);
    EXPECT_NE(page.body.find("Aucun heartbeat envoye pour l'instant."), std::string::npos);
    EXPECT_NE(page.body.find("<div class=\"small text-danger mt-2\">"), std::string::npos)
        << "the heartbeat error is shown";
}

TEST_F(DashboardGuard, APageThatCannotMeasureTheServerStillServesTheSettingsAndJournal) {
    // A file where the storage directory should be: every measurement fails.
    const auto blocker = work_dir_ / "fichier";
    std::ofstream(blocker) << "x";
    tunnel_client::save_node_config(support::Json{{"storage_directory", blocker.string()}});
    // Written once the storage directory is already unusable, so the logs tab below also proves
    // that journal lines are still recorded and read in that state.
    tunnel_client::append_log("ligne du journal visible", "ERROR", "SYSTEM");

    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("alert-danger"), std::string::npos);
    EXPECT_NE(page.body.find("Mesure du serveur impossible : "), std::string::npos);
    // The settings form is still there, so the owner can correct the directory.
    EXPECT_NE(page.body.find("name=\"storage_directory\""), std::string::npos);

    auto logs = get("/?tab=logs");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs.status, 200);
    EXPECT_NE(logs.body.find("ligne du journal visible"), std::string::npos);

    // An action's outcome wins over the measurement failure.
    auto flashed = get(redirect_location({"Enregistré", "success", "overview"}));
    ASSERT_TRUE(flashed);
    EXPECT_NE(flashed.body.find("Enregistré"), std::string::npos);
    // The directory is still broken at this point; the message is absent only because the action's
    // outcome takes the alert's place.
    EXPECT_EQ(flashed.body.find("Mesure du serveur impossible"), std::string::npos);
}

// Calls the rules directly with a fixed port, which reaches inputs the HTTP tests above leave out.
TEST(RequestGuardRules, HostAndSourceChecks) {
    EXPECT_TRUE(is_own_host("127.0.0.1:5040", 5040));
    EXPECT_TRUE(is_own_host("localhost:5040", 5040));
    EXPECT_FALSE(is_own_host("127.0.0.1:50400", 5040));
    EXPECT_FALSE(is_own_host("", 5040));
    EXPECT_TRUE(is_allowed_post_source(std::nullopt, std::nullopt, 5040));
    EXPECT_TRUE(is_allowed_post_source("http://127.0.0.1:5040", std::nullopt, 5040));
    // std::nullopt means the header was absent, which is allowed; an empty string means it was
    // sent with no value, which is refused. Merging the two would let this request through.
    EXPECT_FALSE(is_allowed_post_source("", std::nullopt, 5040)) << "an empty Origin is not ours";
    EXPECT_FALSE(is_allowed_post_source(std::nullopt, "", 5040));
    // A Referer that stops right after the port, with no path, still counts as the dashboard's
    // own.
    EXPECT_TRUE(is_allowed_post_source(std::nullopt, "http://localhost:5040", 5040));
}

}  // namespace
}  // namespace server_config_web
