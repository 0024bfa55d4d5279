// _request against the in-process platform simulator, over real TLS and the real libcurl path.
#include "agent/platform_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "certificate_authority.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "platform_simulator.hpp"
#include "support/text.hpp"

namespace tunnel_client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace http = support::http;

// The defaults give a body that parses as JSON, so a test that cares about the status alone passes
// one argument.
platform_sim::SimAnswer answer(int status, std::string body = "{}",
                               std::string content_type = "application/json") {
    platform_sim::SimAnswer result;
    result.status = status;
    result.body = std::move(body);
    result.content_type = std::move(content_type);
    return result;
}

constexpr const char* kPollPath = "/api/servers/tasks/next";
// retry_lines searches the journal for this exact text. If the journal's wording changes without
// this constant, the counts fall to 0.
constexpr const char* kRetryLine =
    "[WARNING] [SECURITY] Jeton serveur refuse. Nouvelle tentative avec le jeton de liaison "
    "initiale pour re-synchroniser ce noeud.";

// Gives a test its own running simulator and a PlatformApi that trusts the simulator's CA. A test
// normally calls configure with its tokens, tells the simulator which of them to accept or refuse,
// polls, then reads back the recorded requests and the journal.
class PlatformApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform_sim::PlatformSimulator::Options options;
        options.model.generate_tasks = false;
        // None of the tests configures this token, so a poll gets through on what accept_token or
        // a scripted answer allows, not on the simulator's own default.
        options.bootstrap_token = "sim-bootstrap-never-used";
        sim_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        // The simulator has to be running before configure, which builds the settings from its
        // base URL.
        sim_->start();
        ::setenv("QUARVIX_API_CA_BUNDLE", sim_->ca_file().c_str(), 1);
        configure("", "");
        // retry_lines counts over the whole journal, so lines left by an earlier test in the same
        // process would be added to this one's.
        clear_logs();
    }
    // Also covers the test that points the variable at another CA: it does not restore it itself.
    void TearDown() override {
        ::unsetenv("QUARVIX_API_CA_BUNDLE");
        sim_->stop();
    }

    // Installs the bootstrap token and stores the server token; the simulator accepts neither
    // until a test says so.
    void configure(const std::string& server_token, const std::string& bootstrap_token,
                   const std::string& base_url = "use-sim") {
        Settings values;
        // The default is the marker "use-sim" rather than an empty string because an empty base
        // URL is a case under test and must reach the settings as it is.
        values.DEFAULT_API_BASE_URL = base_url == "use-sim" ? sim_->base_url() : base_url;
        values.DEFAULT_BOOTSTRAP_SERVER_TOKEN = bootstrap_token;
        install_settings(values);
        initialise_state_stores(values, "/nonexistent-install-dir");
        // Saved last: initialise_state_stores starts the stores afresh from the settings, so a
        // token stored before it would not be the one the test asked for.
        save_server_credentials({{"server_token", server_token}});
    }

    // Works on a copy, so the caller's options do not gain the MAC parameter. The node
    // configuration is loaded again at every call and so follows the latest configure.
    http::Response poll(const RequestOptions& options = {}) {
        RequestOptions with_mac = options;
        with_mac.params.emplace_back("adresse_mac", "AA:BB:CC:DD:EE:FF");
        return api_._request(load_node_config(), "GET", kPollPath, with_mac);
    }

    // One entry per request, in the order recorded, so a retry shows as a second token: {"srv",
    // "boot"} means the server token went first and the bootstrap token followed.
    std::vector<std::string> tokens_sent(const std::string& path = kPollPath) {
        std::vector<std::string> tokens;
        for (const auto& request : sim_->requests_to(path)) {
            tokens.push_back(request.bearer_token);
        }
        return tokens;
    }

    int retry_lines() {
        int count = 0;
        for (const auto& line : journal_lines()) {
            count += line.find(kRetryLine) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<platform_sim::PlatformSimulator> sim_;
    PlatformApi api_;
};

// One row of the table: the two configured tokens, how the simulator treats them, and what a
// single poll must then produce. The name becomes the suffix of the generated test's name, so it
// has to be unique and made of letters, digits and underscores.
struct RetryCase {
    const char* name;
    std::string server_token;
    std::string bootstrap_token;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    int expected_status;
    std::vector<std::string> expected_tokens;
    int expected_retry_lines;
};

class RequestRetry : public PlatformApiTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RequestRetry, AttemptsTokensAndJournal) {
    const RetryCase& c = GetParam();
    configure(c.server_token, c.bootstrap_token);
    for (const auto& token : c.accepted)
        sim_->accept_token(token);
    for (const auto& token : c.refused)
        sim_->refuse_token(token);

    // One poll may cost two requests, and the status is that of the last one. With "srv" refused
    // and "boot" accepted, the 401 stays internal, the caller sees 200, and the journal gains one
    // line.
    http::Response response = poll();

    EXPECT_EQ(response.status, c.expected_status);
    EXPECT_EQ(tokens_sent(), c.expected_tokens);
    EXPECT_EQ(retry_lines(), c.expected_retry_lines);
}

// The rule the rows pin down: a second attempt needs a server token that was sent and refused,
// plus a bootstrap token that differs from it. A server token of blanks is trimmed to nothing, so
// the bootstrap token goes first and its refusal is final, with no retry line.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRetry,
    ::testing::Values(
        RetryCase{"server_token_accepted", "srv", "boot", {"srv"}, {}, 200, {"srv"}, 0},
        RetryCase{"server_token_refused_bootstrap_accepted",
                  "srv",
                  "boot",
                  {"boot"},
                  {"srv"},
                  200,
                  {"srv", "boot"},
                  1},
        RetryCase{"both_refused_no_third_attempt",
                  "srv",
                  "boot",
                  {},
                  {"srv", "boot"},
                  401,
                  {"srv", "boot"},
                  1},
        RetryCase{"server_token_trimmed", "  srv \n", "boot", {"srv"}, {}, 200, {"srv"}, 0},
        RetryCase{
            "blank_server_token_counts_as_absent", "   ", "boot", {}, {"boot"}, 401, {"boot"}, 0},
        RetryCase{"no_server_token_uses_bootstrap", "", "boot", {"boot"}, {}, 200, {"boot"}, 0},
        RetryCase{"same_tokens_no_retry", "same", "same", {}, {"same"}, 401, {"same"}, 0},
        RetryCase{"no_bootstrap_no_retry", "srv", "", {}, {"srv"}, 401, {"srv"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Three ways to be unconfigured: no token at all, a server token of blanks, and both tokens
// without a base URL. They share one message, and the simulator must have recorded nothing at the
// end.
TEST_F(PlatformApiTest, MissingTokenOrBaseUrlFailsBeforeAnyNetworkActivity) {
    for (auto [server, bootstrap, base] :
         {std::tuple{"", "", "use-sim"}, std::tuple{"  ", "", "use-sim"},
          std::tuple{"srv", "boot", ""}}) {
        configure(server, bootstrap, base);
        try {
            poll();
            // FAIL returns from the test, so the remaining combinations are not tried once one of
            // them passes unnoticed.
            FAIL() << "no error";
        } catch (const PlatformLinkError& error) {
            EXPECT_EQ(error.what(), std::string(MISSING_BOOTSTRAP_MESSAGE));
        }
    }
    EXPECT_TRUE(sim_->requests().empty());
}

// The base URL arrives by two routes, the installed settings and then the configuration passed to
// _request. Slashes left in place would show as extra ones at the start of the recorded path.
TEST_F(PlatformApiTest, TrailingSlashesOfTheBaseUrlAreDropped) {
    configure("", "boot", sim_->base_url() + "///");
    sim_->accept_token("boot");
    poll();
    Json config = load_node_config();
    config["api_base_url"] = sim_->base_url() + "/";
    api_._request(config, "GET", kPollPath);
    auto recorded = sim_->requests();
    ASSERT_EQ(recorded.size(), 2u);
    for (const auto& request : recorded) {
        EXPECT_EQ(request.path, kPollPath);
    }
    // Only the first request went through poll, which adds the MAC address; the second called
    // _request directly, without parameters.
    EXPECT_EQ(recorded[0].query.find("adresse_mac")->second, "AA:BB:CC:DD:EE:FF");
}

// The caller's header is in lower case on purpose: header names ignore case, so a replacement that
// compared them exactly would send two Authorization headers.
TEST_F(PlatformApiTest, CallerHeadersKeptAndAuthorizationReplacedOnBothAttempts) {
    configure("srv", "boot");
    sim_->refuse_token("srv");
    sim_->accept_token("boot");
    RequestOptions options;
    options.headers = {{"authorization", "Bearer caller-token"}, {"X-Trace", "trace-1"}};
    const auto caller_headers = options.headers;
    EXPECT_EQ(poll(options).status, 200);
    EXPECT_EQ(options.headers, caller_headers) << "the caller's map is left unchanged";
    auto recorded = sim_->requests_to(kPollPath);
    ASSERT_EQ(recorded.size(), 2u);
    for (const auto& request : recorded) {
        // Counted rather than looked up, since a duplicate under another spelling is the failure
        // to catch. The value must not be the caller's either.
        int authorization_headers = 0;
        std::string trace;
        for (const auto& [name, value] : request.headers) {
            if (support::to_upper_ascii(name) == "AUTHORIZATION") {
                ++authorization_headers;
                EXPECT_THAT(value, Not(HasSubstr("caller-token")));
            }
            if (support::to_upper_ascii(name) == "X-TRACE")
                trace = value;
        }
        EXPECT_EQ(authorization_headers, 1);
        EXPECT_EQ(trace, "trace-1");
    }
}

// A retry has to rebuild its body from the start: a file already read to its end by the first
// attempt would otherwise go out empty or short the second time.
TEST_F(PlatformApiTest, JsonBodyAndFilePartAreSentAgainInFullOnRetry) {
    configure("srv", "boot");
    sim_->refuse_token("srv");
    sim_->accept_token("boot");
    char pattern[] = "/tmp/qvix-upload-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // mkstemp is used for the unique name; the content is written through a stream that opens the
    // path again.
    close(fd);
    std::string content(300000, 'z');
    std::ofstream(pattern, std::ios::binary) << content;

    // Answers 401 whatever the token, so both attempts are refused, the call ends in 401 and two
    // complete uploads are on record to compare.
    sim_->script_always("POST", "/api/servers/tasks/7/blob", answer(401));
    RequestOptions upload;
    upload.params = {{"adresse_mac", "AA"}};
    upload.file = http::FilePart{"blob", "blob.bin", {pattern}, "application/octet-stream"};
    EXPECT_EQ(api_._request(load_node_config(), "POST", "/api/servers/tasks/7/blob", upload).status,
              401);
    auto uploads = sim_->requests_to("/api/servers/tasks/7/blob");
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& request : uploads) {
        ASSERT_EQ(request.parts.size(), 1u);
        EXPECT_EQ(request.parts[0].name, "blob");
        EXPECT_EQ(request.parts[0].content, content);
    }
    std::remove(pattern);

    sim_->script_always("POST", "/api/servers/security-events", answer(401));
    RequestOptions event;
    event.json = Json{{"type", "integrite"}, {"detail", "é"}};
    api_._request(load_node_config(), "POST", "/api/servers/security-events", event);
    auto events = sim_->requests_to("/api/servers/security-events");
    ASSERT_EQ(events.size(), 2u);
    for (const auto& request : events) {
        // Compared as parsed JSON, so spacing and escaping do not matter, while the accented
        // letter must survive the journey.
        EXPECT_EQ(Json::parse(request.body), *event.json);
    }
}

// The client trusts a newly generated CA that did not sign the simulator's certificate, so the TLS
// handshake fails before any HTTP request is sent.
TEST_F(PlatformApiTest, RefusedCertificateIsATransportError) {
    auto other = platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
    std::string other_ca = "/tmp/qvix-other-ca-" + std::to_string(::getpid()) + ".pem";
    std::ofstream(other_ca) << other.ca_pem;
    ::setenv("QUARVIX_API_CA_BUNDLE", other_ca.c_str(), 1);
    // Both tokens contain "secret", so one search of the error message covers either of them.
    configure("srv-secret", "boot-secret");
    try {
        poll();
        FAIL() << "a certificate from another CA was accepted";
    } catch (const http::HttpError& error) {
        EXPECT_THAT(error.what(), Not(HasSubstr("secret")));
    }
    std::remove(other_ca.c_str());
    EXPECT_TRUE(sim_->requests().empty()) << "nothing reached the application layer";
}

// The target is the same simulator and port under the name localhost, so both hops are recorded
// here and the second can be inspected for credentials.
TEST_F(PlatformApiTest, RedirectToAnotherHostNameDoesNotCarryTheToken) {
    configure("srv-secret", "boot");
    std::string target =
        "https://localhost:" + std::to_string(sim_->port()) + "/api/servers/profile";
    platform_sim::SimAnswer redirect = answer(302, "");
    redirect.headers = {{"Location", target}};
    // Scripted answers are used up in order: the first request gets the redirect, the followed one
    // gets the 200.
    sim_->script("GET", "/api/servers/profile", redirect);
    sim_->script("GET", "/api/servers/profile", answer(200));
    auto response = api_._request(load_node_config(), "GET", "/api/servers/profile");
    EXPECT_EQ(response.status, 200);
    auto hops = sim_->requests_to("/api/servers/profile");
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0].bearer_token, "srv-secret");
    EXPECT_THAT(hops[1].host, HasSubstr("localhost"));
    EXPECT_EQ(hops[1].bearer_token, "");
    // An empty bearer_token could also come from a header in another form, so the header itself
    // must be absent.
    for (const auto& [name, value] : hops[1].headers) {
        EXPECT_NE(support::to_upper_ascii(name), "AUTHORIZATION") << value;
    }
}

TEST_F(PlatformApiTest, StalledAnswerFailsOnThePerWaitTimeOut) {
    configure("", "boot");
    platform_sim::SimAnswer stall = answer(200);
    stall.delay = std::chrono::seconds(5);
    sim_->script("GET", kPollPath, stall);
    // A client of its own, with a 300 ms limit against an answer held back for 5 s; api_ keeps its
    // default time-out.
    PlatformApi impatient(std::chrono::milliseconds(300));
    EXPECT_THROW(impatient._request(load_node_config(), "GET", kPollPath), http::HttpError);
}

// Separates what _request throws from what it returns. A cut or impossible connection throws
// HttpError, while a complete answer comes back whatever its status or body and fails later, in
// json() or raise_for_status.
TEST_F(PlatformApiTest, BadAnswersEndInErrorsTheCallerCanRecord) {
    configure("", "boot");
    sim_->script("GET", kPollPath, answer(200, "<html>oops</html>", "text/html"));
    auto not_json = poll();
    EXPECT_THROW(not_json.json(), std::runtime_error);

    platform_sim::SimAnswer truncated = answer(200, R"({"task": {"id": 1, "type": "x"}})");
    // The connection ends after 10 bytes, well short of the whole answer; this must be an error,
    // not a shorter body handed to the caller.
    truncated.drop_after_bytes = 10;
    sim_->script("GET", kPollPath, truncated);
    EXPECT_THROW(poll(), http::HttpError);

    sim_->script("GET", kPollPath, answer(503));
    auto unavailable = poll();
    EXPECT_THROW(http::raise_for_status(unavailable, "GET"), http::HttpStatusError);

    configure("", "boot", "https://127.0.0.1:1");
    EXPECT_THROW(poll(), http::HttpError);
}

// The threads share api_, the stores and the journal. The server token stays refused throughout,
// so each of the 6 x 5 = 30 polls makes two requests: 30 successes, 30 journal lines and 60
// recorded requests.
TEST_F(PlatformApiTest, ConcurrentRequestsFromSeveralThreads) {
    configure("srv", "boot");
    sim_->refuse_token("srv");
    sim_->accept_token("boot");
    constexpr int kThreads = 6;
    constexpr int kEach = 5;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (poll().status == 200)
                    ++ok;
            }
        });
    }
    // The threads use ok and the fixture by reference, so they must all have ended before the
    // counts are read and the test returns.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    EXPECT_EQ(retry_lines(), kThreads * kEach) << "one SECURITY line per refused request";
    EXPECT_EQ(sim_->requests_to(kPollPath).size(), size_t(2 * kThreads * kEach));
}

TEST_F(PlatformApiTest, NoTokenInTheJournal) {
    configure("srv-secret-token", "boot-secret-token");
    sim_->refuse_token("srv-secret-token");
    sim_->refuse_token("boot-secret-token");
    // Both tokens are refused so that the poll goes through the retry and its journal line as well
    // as the final refusal. Their shared ending lets one search find either.
    poll();
    for (const auto& line : journal_lines()) {
        EXPECT_THAT(line, Not(HasSubstr("secret-token")));
    }
}

// Needs no simulator: it calls the function that picks the CA file. The order is the environment
// variable, trimmed, then data/ca-bundle.pem under the given directory, then no file at all, which
// leaves the choice to the trust store.
TEST(RequestsVerifyTarget, EnvironmentThenShippedBundleThenTrustStore) {
    char pattern[] = "/tmp/qvix-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path base = pattern;

    ::setenv("QUARVIX_API_CA_BUNDLE", "  /etc/custom-ca.pem \n", 1);
    EXPECT_EQ(_requests_verify_target(base).ca_file, std::filesystem::path("/etc/custom-ca.pem"));

    ::setenv("QUARVIX_API_CA_BUNDLE", "   ", 1);
    EXPECT_EQ(_requests_verify_target(base).ca_file, std::nullopt) << "blank counts as unset";

    std::filesystem::create_directories(base / "data");
    std::ofstream(base / "data" / "ca-bundle.pem") << "pem";
    // The variable still holds blanks here, so the bundle is found through the same path as when
    // it is unset, which the next check covers.
    EXPECT_EQ(_requests_verify_target(base).ca_file, base / "data" / "ca-bundle.pem");

    ::unsetenv("QUARVIX_API_CA_BUNDLE");
    EXPECT_EQ(_requests_verify_target(base).ca_file, base / "data" / "ca-bundle.pem");
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tunnel_client
