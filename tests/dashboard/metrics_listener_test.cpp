// The metrics listener as a Prometheus elsewhere meets it, over real HTTP and real TLS: the
// exposition to the right bearer token only (401 and a Bearer challenge otherwise, whatever the
// path), nothing but GET /metrics served, TLS from the owner's files verified against their CA,
// and owner files or an address that cannot serve refused before anything is served.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "certificate_authority.hpp"
#include "dashboard/account_client.hpp"
#include "dashboard/http_probe.hpp"
#include "integration/agent_fixture.hpp"
#include "node_state/settings.hpp"
#include "server_config_web/metrics_listener.hpp"
#include "server_config_web/metrics_page.hpp"

namespace server_config_web {
namespace {

namespace fs = std::filesystem;

// The settings given to the listener and the headers sent by the clients both build on this one
// constant, so a test that expects a refusal has to alter the header and not the token itself.
constexpr const char* kToken = "metrics-token-7f3a9c2e41b8d605";

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file, so the whole text is on disk before the mode is narrowed to 0600. An existing file of that
// name is replaced.
void write_owner_only(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

// Each test picks one of the two settings builders, passes the result to `started`, then connects
// to whatever port the listener reports. The agent client and the work directory come from the
// base fixture.
class MetricsListenerTest : public tunnel_client::testing::AgentFixture {
  protected:
    // Port 0 lets the system choose a free port, so tests must ask `port()` for the real one. With
    // both file paths empty the listener speaks plain HTTP.
    MetricsListenerSettings plain_settings() const {
        return MetricsListenerSettings{"127.0.0.1", 0, kToken, "", ""};
    }

    // The owner's certificate for 127.0.0.1 and its key, signed by a CA written beside them.
    MetricsListenerSettings tls_settings() {
        const auto bundle = platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
        // The CA file is not part of the returned settings: it is there for the clients, which
        // need it to verify the server.
        write_owner_only(work_dir_ / "metrics-ca.pem", bundle.ca_pem);
        write_owner_only(work_dir_ / "metrics.crt", bundle.server_cert_pem);
        write_owner_only(work_dir_ / "metrics.key", bundle.server_key_pem);
        return MetricsListenerSettings{"127.0.0.1", 0, kToken, (work_dir_ / "metrics.crt").string(),
                                       (work_dir_ / "metrics.key").string()};
    }

    // Settings and address errors are thrown by the constructor, before `start()`. The caller owns
    // the listener and must keep it alive for as long as it sends requests.
    std::unique_ptr<MetricsListener> started(const MetricsListenerSettings& settings) {
        auto listener = std::make_unique<MetricsListener>(client(), settings);
        listener->start();
        return listener;
    }

    // Trust comes from `ca_file`, so passing another authority's file is enough to make the
    // handshake fail. The timeouts turn a listener that never answers into a failed request
    // instead of a test that hangs.
    std::unique_ptr<httplib::SSLClient> tls_client(int port, const fs::path& ca_file) {
        auto result = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        result->set_ca_cert_path(ca_file.string());
        result->enable_server_certificate_verification(true);
        result->set_connection_timeout(std::chrono::seconds(10));
        result->set_read_timeout(std::chrono::seconds(30));
        return result;
    }
};

TEST_F(MetricsListenerTest, ServesTheExpositionToTheBearerOfTheTokenAlone) {
    auto listener = started(plain_settings());
    // The settings asked for port 0, so the address must be built from the port really bound.
    EXPECT_EQ(listener->address(),
              "http://127.0.0.1:" + std::to_string(listener->port()) + "/metrics");
    const dashboard_test::HttpProbe probe(listener->port());
    const std::string good = std::string("Bearer ") + kToken;

    const auto answer = probe.get("/metrics", {{"Authorization", good}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), METRICS_CONTENT_TYPE);
    EXPECT_NE(answer.body.find("# TYPE quarvix_tasks_total counter"), std::string::npos);
    // The trailing space ends the name, so a longer metric name with the same beginning would not
    // satisfy the search.
    EXPECT_NE(answer.body.find("quarvix_alerts_active "), std::string::npos);
    // The scheme is case-insensitive, as HTTP has it.
    EXPECT_EQ(probe.get("/metrics", {{"Authorization", std::string("bearer ") + kToken}}).status,
              200);

    // In order: no header, an empty token, the token with one character too many, the token
    // without its first character, the wrong scheme, and the token with no scheme. The near misses
    // would pass if only a prefix or a suffix were compared.
    const std::vector<dashboard_test::HeaderList> refused = {
        {},
        {{"Authorization", "Bearer "}},
        {{"Authorization", std::string("Bearer ") + kToken + "x"}},
        {{"Authorization", std::string("Bearer ") + std::string(kToken).substr(1)}},
        {{"Authorization", std::string("Basic ") + kToken}},
        {{"Authorization", kToken}},
    };
    for (const auto& headers : refused) {
        // With a good token "/" and "/historique.csv" answer 404. Getting 401 here shows that the
        // token is checked before the path, so a caller without it cannot learn which paths exist.
        for (const std::string path : {"/metrics", "/", "/historique.csv"}) {
            const auto denied = probe.get(path, headers);
            EXPECT_EQ(denied.status, 401) << path << " " << denied.body;
            EXPECT_EQ(denied.header("WWW-Authenticate"), "Bearer realm=\"quarvix-metrics\"");
            EXPECT_EQ(denied.body.find("quarvix_"), std::string::npos);
        }
    }
}

// Prometheus runs under an account of its own, on this machine or another, and names the node
// by whatever address it knows: the token is the credential, not the account or the Host.
TEST_F(MetricsListenerTest, ServesAnotherAccountAndAnyHostThatBearTheToken) {
    const auto nobody = dashboard_test::account_named("nobody");
    if (!nobody) {
        GTEST_SKIP() << "this machine has no account \"nobody\"";
    }
    auto listener = started(plain_settings());
    // The request is written out by hand so that its Host can be a name and port the listener was
    // never given.
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: noeud-paris.lan:9540\r\nAuthorization: Bearer " +
        std::string(kToken) + "\r\nConnection: close\r\n\r\n";
    const auto answer = dashboard_test::send_as(*nobody, listener->port(), request);
    // An attempt that could not be made under the other account skips the test with its reason,
    // since the listener has then shown nothing either way.
    if (!answer.switched) {
        GTEST_SKIP() << answer.reason;
    }
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_NE(answer.body().find("quarvix_alerts_active "), std::string::npos);
}

// The token is valid throughout, so every refusal here comes from the path or the method.
TEST_F(MetricsListenerTest, ServesNothingButGetMetricsEvenWithTheToken) {
    auto listener = started(plain_settings());
    const dashboard_test::HttpProbe probe(listener->port());
    const dashboard_test::HeaderList token = {{"Authorization", std::string("Bearer ") + kToken}};
    // The dashboard's routes are not here: not the page, its stylesheet, nor its history.
    for (const std::string path :
         {"/", "/historique.csv", "/assets/bootstrap-5.3.3.min.css", "/metrics/", "/metrics.txt"}) {
        EXPECT_EQ(probe.get(path, token).status, 404) << path;
    }
    const std::string body = "clear_logs=1";
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        const auto answer = probe.send(method, "/metrics", token, &body);
        EXPECT_EQ(answer.status, 405) << method;
        // HTTP requires a 405 to list the methods that would be accepted.
        EXPECT_EQ(answer.header("Allow"), "GET, HEAD");
    }
    // The path is judged before the method: a POST to an unknown path is 404, not 405.
    EXPECT_EQ(probe.send("POST", "/", token, &body).status, 404);
}

TEST_F(MetricsListenerTest, ServesOverTlsFromTheOwnersFilesVerifiedByTheirCa) {
    auto listener = started(tls_settings());
    EXPECT_EQ(listener->address(),
              "https://127.0.0.1:" + std::to_string(listener->port()) + "/metrics");
    auto verified = tls_client(listener->port(), work_dir_ / "metrics-ca.pem");
    const httplib::Headers token = {{"Authorization", std::string("Bearer ") + kToken}};

    auto answer = verified->Get("/metrics", token);
    // A transport failure leaves the result empty, and the lines below dereference it, so the test
    // has to stop here.
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("quarvix_build_info{version=\"1.1.0\"} 1"), std::string::npos);
    auto without_token = verified->Get("/metrics");
    ASSERT_TRUE(without_token);
    EXPECT_EQ(without_token->status, 401);

    // A client that trusts another CA refuses the server; a plain-HTTP client gets no metrics.
    const auto other = platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
    write_owner_only(work_dir_ / "other-ca.pem", other.ca_pem);
    auto untrusting = tls_client(listener->port(), work_dir_ / "other-ca.pem");
    auto refused = untrusting->Get("/metrics", token);
    ASSERT_FALSE(refused);
    // The exact error tells a rejected certificate from a listener that is merely unreachable. The
    // handshake fails before any request is sent, so the bearer header does not leave this client.
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
    const auto plain = dashboard_test::HttpProbe(listener->port())
                           .get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
    // Plain HTTP bytes are no TLS handshake, so there may be no HTTP status at all; the test only
    // requires that it is not a success.
    EXPECT_NE(plain.status, 200);
    EXPECT_EQ(plain.body.find("quarvix_"), std::string::npos);
}

TEST_F(MetricsListenerTest, OwnerFilesThatCannotServeTlsStopStartUpNamingTheSetting) {
    const MetricsListenerSettings good = tls_settings();
    // This key is well formed but belongs to another certificate, which makes the last case a
    // mismatch and not a parsing error.
    const auto stranger = platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
    write_owner_only(work_dir_ / "stranger.key", stranger.server_key_pem);
    write_owner_only(work_dir_ / "garbage.pem", "not a PEM file\n");
    // `named` is the setting the message must blame. Each case spoils one of the two files, so
    // only one setting can be the right answer.
    struct Case {
        std::string certificate;
        std::string key;
        std::string named;
    };
    const std::string missing = (work_dir_ / "missing.pem").string();
    const std::string garbage = (work_dir_ / "garbage.pem").string();
    for (const Case& c : {Case{missing, good.tls_key_file, "QUARVIX_METRICS_TLS_CERT"},
                          Case{garbage, good.tls_key_file, "QUARVIX_METRICS_TLS_CERT"},
                          // A key in the certificate's place is no certificate.
                          Case{good.tls_key_file, good.tls_key_file, "QUARVIX_METRICS_TLS_CERT"},
                          Case{good.tls_certificate_file, missing, "QUARVIX_METRICS_TLS_KEY"},
                          Case{good.tls_certificate_file, garbage, "QUARVIX_METRICS_TLS_KEY"},
                          Case{good.tls_certificate_file, (work_dir_ / "stranger.key").string(),
                               "QUARVIX_METRICS_TLS_KEY"}}) {
        MetricsListenerSettings settings = good;
        settings.tls_certificate_file = c.certificate;
        settings.tls_key_file = c.key;
        try {
            // `start()` is not called: construction alone has to reject the files. Another type of
            // exception would escape the catch and fail the test.
            MetricsListener listener(client(), settings);
            ADD_FAILURE() << c.certificate << " + " << c.key << " accepted";
        } catch (const tunnel_client::SettingsError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.named), std::string::npos) << message;
            // The owner must be able to read which setting is wrong without the message quoting
            // the key or the token. This matters most where the key file was given as the
            // certificate.
            EXPECT_EQ(message.find("PRIVATE KEY-----"), std::string::npos) << message;
            EXPECT_EQ(message.find(kToken), std::string::npos) << message;
        }
    }
}

TEST_F(MetricsListenerTest, AnAddressThatCannotBeBoundStopsStartUpWithItsReason) {
    // This listener stays alive through the loop, which keeps its port taken for the first case.
    auto first = started(plain_settings());
    struct Case {
        MetricsListenerSettings settings;
        std::string reason;
    };
    for (const Case& c : {Case{{"127.0.0.1", first->port(), kToken, "", ""}, "déjà utilisé"},
                          // TEST-NET-1 is no address of this machine.
                          Case{{"192.0.2.1", 9540, kToken, "", ""}, "pas une adresse de cette"}}) {
        try {
            // Binding is part of construction, so a busy port or a foreign address is reported
            // before `start()`.
            MetricsListener listener(client(), c.settings);
            ADD_FAILURE() << c.settings.host << " bound";
        } catch (const MetricsListenError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("QUARVIX_METRICS_LISTEN"), std::string::npos) << message;
            // Each case has its own fragment, so one general message for both failures would not
            // pass.
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace server_config_web
