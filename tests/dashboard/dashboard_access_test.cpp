// Only the owner drives the dashboard: a connection from another account of the machine is
// refused with 403 and changes nothing, over an IPv4 or an IPv6 socket; the accounts named in
// QUARVIX_DASHBOARD_USERS (by name or number) pass; a POST whose body is not an urlencoded form
// is refused with 415 and changes nothing. The dashboard runs in-process, as the test's own
// account; the other account is "nobody", taken by a child process (skipped where the machine
// cannot switch accounts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/account_client.hpp"
#include "dashboard_fixture.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "server_config_web/caller_account.hpp"
#include "server_config_web/request_guard.hpp"
#include "server_config_web/socket_owner_query.hpp"
#include "server_config_web/socket_table.hpp"

namespace server_config_web {
namespace {

using dashboard_test::Account;
using dashboard_test::AccountAnswer;
using dashboard_test::raw_request;
using dashboard_test::send_as;
using testing::DashboardFixture;

constexpr const char* kProfile = "/api/servers/profile";
constexpr const char* kFinalize = "/api/servers/decommission-finalize";
constexpr const char* kRequest = "/api/servers/decommission-request";

// What an owner's settings form would send, as an urlencoded body.
const std::string kSettingsForm =
    "save_config=1&server_name=Atelier&storage_directory=%2Ftmp%2Fx&storage_limit_gb=5&comment=c";

class DashboardAccess : public DashboardFixture {
  protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        const auto nobody = dashboard_test::account_named("nobody");
        if (!nobody) {
            GTEST_SKIP() << "this machine has no account \"nobody\"";
        }
        nobody_ = *nobody;
        tunnel_client::append_log("Ligne témoin.");
    }

    void TearDown() override {
        if (other_server_) {
            other_server_->stop();
            other_serving_.join();
            other_server_.reset();
        }
        DashboardFixture::TearDown();
    }

    // Sends `request` to `port` as nobody (`switched` false where nobody cannot be taken).
    AccountAnswer as_nobody(int port, const std::string& request, bool ipv6_socket = false) {
        return send_as(nobody_, port, request, ipv6_socket);
    }

    // A second dashboard, built while QUARVIX_DASHBOARD_USERS holds `users`.
    int serve_with_users(std::vector<std::string> users) {
        if (other_server_) {
            other_server_->stop();
            other_serving_.join();
        }
        tunnel_client::Settings values = values_;
        values.DASHBOARD_USERS = std::move(users);
        tunnel_client::install_settings(values);
        other_server_ = std::make_unique<DashboardServer>(client(), 0);
        other_serving_ = std::thread([this] { other_server_->serve(); });
        return other_server_->port();
    }

    bool journal_untouched() const {
        const auto lines = tunnel_client::journal_lines();
        return lines.size() == 1 && lines.front().find("Ligne témoin.") != std::string::npos;
    }

    Account nobody_;
    std::unique_ptr<DashboardServer> other_server_;
    std::thread other_serving_;
};

#define SKIP_UNLESS_SWITCHED(answer)     \
    if (!(answer).switched) {            \
        GTEST_SKIP() << (answer).reason; \
    }

TEST_F(DashboardAccess, AnotherAccountIsRefusedAndChangesNothing) {
    const int port = server_->port();
    struct Attempt {
        const char* what;
        std::string request;
        bool ipv6_socket;
    };
    const std::vector<Attempt> attempts = {
        {"page", raw_request("GET", port), false},
        {"page over an IPv6 socket", raw_request("GET", port), true},
        {"history download",
         "GET /historique.csv" + raw_request("GET", port).substr(std::string("GET /").size()),
         false},
        {"clear the journal", raw_request("POST", port, "application/x-www-form-urlencoded",
                                          "clear_logs=1"),
         false},
        {"finalise the withdrawal",
         raw_request("POST", port, "application/x-www-form-urlencoded", "finalize_decommission=1"),
         false},
        {"request the withdrawal over an IPv6 socket",
         raw_request("POST", port, "application/x-www-form-urlencoded", "request_decommission=1"),
         true},
        {"save the settings",
         raw_request("POST", port, "application/x-www-form-urlencoded", kSettingsForm), false},
        {"pair the node",
         raw_request("POST", port, "application/x-www-form-urlencoded",
                     "save_pairing_code=1&pairing_code=VOLE-1234"),
         false},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.what);
        const AccountAnswer answer = as_nobody(port, attempt.request, attempt.ipv6_socket);
        SKIP_UNLESS_SWITCHED(answer);
        EXPECT_EQ(answer.status, 403) << answer.raw;
        // The account was found (not merely unknown), over either kind of socket.
        EXPECT_EQ(answer.body(), refusal_text(Refusal::foreign_account));
        EXPECT_EQ(answer.raw.find("Location:"), std::string::npos);
    }
    EXPECT_TRUE(journal_untouched());
    EXPECT_TRUE(sim_->requests().empty()) << "nothing reached the platform";
    EXPECT_TRUE(support::is_empty(tunnel_client::load_node_config()["pairing_code"]));

    // The node's own account, over the same kinds of socket, is served.
    const Account own{geteuid(), getegid()};
    for (bool ipv6_socket : {false, true}) {
        const AccountAnswer answer = send_as(own, port, raw_request("GET", port), ipv6_socket);
        ASSERT_TRUE(answer.switched) << answer.reason;
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body().find("Panneau local de stockage"), std::string::npos);
    }
}

TEST_F(DashboardAccess, AccountsNamedInTheSettingPass) {
    const std::vector<std::vector<std::string>> settings = {
        {"nobody"}, {std::to_string(nobody_.uid)}, {"root", "nobody"}};
    for (const auto& users : settings) {
        SCOPED_TRACE("QUARVIX_DASHBOARD_USERS=" + users.back());
        const int port = serve_with_users(users);

        const AccountAnswer page = as_nobody(port, raw_request("GET", port));
        SKIP_UNLESS_SWITCHED(page);
        EXPECT_EQ(page.status, 200) << page.raw;

        tunnel_client::append_log("Ligne à effacer.");
        const AccountAnswer cleared = as_nobody(
            port, raw_request("POST", port, "application/x-www-form-urlencoded", "clear_logs=1"));
        EXPECT_EQ(cleared.status, 302) << cleared.raw;
        EXPECT_TRUE(tunnel_client::journal_lines().empty());
    }
}

TEST_F(DashboardAccess, ANameOfNoAccountIsJournalledAndLetsNobodyIn) {
    const int port = serve_with_users({"compte-absent-de-cette-machine"});
    const auto warnings = lines_with("compte-absent-de-cette-machine");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("[WARNING] [SECURITY]"), std::string::npos) << warnings[0];

    const AccountAnswer page = as_nobody(port, raw_request("GET", port));
    SKIP_UNLESS_SWITCHED(page);
    EXPECT_EQ(page.status, 403);
}

TEST_F(DashboardAccess, APostThatIsNotAnUrlencodedFormIsRefusedAndChangesNothing) {
    const int port = server_->port();
    const std::string multipart =
        "--frontiere\r\nContent-Disposition: form-data; name=\"save_config\"\r\n\r\n1\r\n"
        "--frontiere\r\nContent-Disposition: form-data; name=\"clear_logs\"\r\n\r\n1\r\n"
        "--frontiere--\r\n";
    struct BodyCase {
        const char* content_type;  // "": no Content-Type at all
        std::string body;
    };
    const std::vector<BodyCase> cases = {
        {"multipart/form-data; boundary=frontiere", multipart},
        {"application/json", R"({"finalize_decommission":"1"})"},
        {"text/plain", "finalize_decommission=1"},
        {"text/plain;charset=UTF-8", kSettingsForm},
        {"", kSettingsForm},
        {"", ""},
        {"application/x-www-form-urlencodedx", "clear_logs=1"},
        {"APPLICATION/X-WWW-FORM-URLENCODED", "clear_logs=1"},
    };
    const Account own{geteuid(), getegid()};
    for (const auto& sent : cases) {
        SCOPED_TRACE(std::string("Content-Type '") + sent.content_type + "'");
        const AccountAnswer answer =
            send_as(own, port, raw_request("POST", port, sent.content_type, sent.body));
        ASSERT_TRUE(answer.switched) << answer.reason;
        EXPECT_EQ(answer.status, 415) << answer.raw;
        EXPECT_EQ(answer.body(), refusal_text(Refusal::not_a_form));
    }
    EXPECT_TRUE(journal_untouched());
    EXPECT_TRUE(sim_->requests().empty()) << "no settings were pushed to the platform";
    EXPECT_TRUE(sim_->requests_to(kProfile).empty());
    EXPECT_TRUE(sim_->requests_to(kFinalize).empty());
    EXPECT_TRUE(sim_->requests_to(kRequest).empty());

    // The same form, urlencoded (with a charset, as some browsers send it), is taken.
    const AccountAnswer taken =
        send_as(own, port,
                raw_request("POST", port, "application/x-www-form-urlencoded; charset=UTF-8",
                            "clear_logs=1"));
    EXPECT_EQ(taken.status, 302) << taken.raw;
    EXPECT_TRUE(tunnel_client::journal_lines().empty());
}

// A loopback connection made by the test itself: a listener, a client and the accepted end.
class LoopbackPair {
  public:
    explicit LoopbackPair(int family) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        server_port_ = ntohs(address.sin_port);

        client_ = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET6) {
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            v6.sin6_port = address.sin_port;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
            connect(client_, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
            sockaddr_in6 own{};
            socklen_t own_length = sizeof own;
            getsockname(client_, reinterpret_cast<sockaddr*>(&own), &own_length);
            client_port_ = ntohs(own.sin6_port);
        } else {
            connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address);
            sockaddr_in own{};
            socklen_t own_length = sizeof own;
            getsockname(client_, reinterpret_cast<sockaddr*>(&own), &own_length);
            client_port_ = ntohs(own.sin_port);
        }
        accepted_ = accept(listener_, nullptr, nullptr);
    }
    ~LoopbackPair() {
        close_client();
        close(accepted_);
        close(listener_);
    }
    void close_client() {
        if (client_ >= 0) {
            close(client_);
            client_ = -1;
        }
    }
    TcpEndpoint caller() const { return {"127.0.0.1", client_port_}; }
    TcpEndpoint server() const { return {"127.0.0.1", server_port_}; }

  private:
    int listener_ = -1;
    int client_ = -1;
    int accepted_ = -1;
    int client_port_ = 0;
    int server_port_ = 0;
};

TEST(CallerAccount, TheClientEndOfALoopbackConnectionNamesItsAccount) {
    const std::string own = std::to_string(geteuid());
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4 socket" : "IPv6 socket");
        LoopbackPair pair(family);
        EXPECT_EQ(connection_account(pair.caller(), pair.server()), own);
        // The kernel's direct answer and its socket table agree on the client end.
        const auto caller_end = *socket_address("127.0.0.1", pair.caller().port);
        const auto server_end = *socket_address("127.0.0.1", pair.server().port);
        const auto asked = query_socket_owner(caller_end, server_end);
        ASSERT_TRUE(asked.has_value());
        const auto listed = find_socket_row(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6",
                                            caller_end, server_end);
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(asked->uid, listed->uid);
        EXPECT_EQ(asked->inode, listed->inode);
        EXPECT_NE(asked->inode, 0u);
        EXPECT_FALSE(query_socket_owner(caller_end, *socket_address("127.0.0.1", 1)).has_value());
        // The accepted end, looked up the other way round, is this process's too; an end that
        // no connection has is nobody's.
        EXPECT_EQ(connection_account(pair.server(), pair.caller()), own);
        EXPECT_EQ(connection_account({"127.0.0.1", pair.caller().port},
                                     {"127.0.0.1", pair.server().port + 1}),
                  std::nullopt);
        // A socket its program has closed is still listed for a while, but held by no process:
        // no inode, and the user id 0, which must not be taken for root.
        pair.close_client();
        const auto row = find_socket_row(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6",
                                         *socket_address("127.0.0.1", pair.caller().port),
                                         *socket_address("127.0.0.1", pair.server().port));
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->inode, 0u);
        EXPECT_EQ(row->uid, 0u);
        const auto closed = query_socket_owner(*socket_address("127.0.0.1", pair.caller().port),
                                               *socket_address("127.0.0.1", pair.server().port));
        if (closed) {
            EXPECT_EQ(closed->inode, 0u);
        }
        EXPECT_EQ(connection_account(pair.caller(), pair.server()), std::nullopt);
    }
    EXPECT_EQ(connection_account({"localhost", 1}, {"127.0.0.1", 2}), std::nullopt);
}

TEST(CallerAccount, TheAllowedAccountsAreTheNodesOwnRootAndTheNamedOnes) {
    const auto accounts = dashboard_accounts({"nobody", "4242", "compte-inconnu", "-1"});
    EXPECT_TRUE(accounts.allows(std::to_string(geteuid())));
    EXPECT_TRUE(accounts.allows(std::string("0")));
    EXPECT_TRUE(accounts.allows(std::string("4242")));
    if (const auto nobody = dashboard_test::account_named("nobody")) {
        EXPECT_TRUE(accounts.allows(std::to_string(nobody->uid)));
    }
    EXPECT_FALSE(accounts.allows(std::string("4243")));
    EXPECT_FALSE(accounts.allows(std::nullopt));
    EXPECT_EQ(accounts.unknown, (std::vector<std::string>{"compte-inconnu", "-1"}));
}

}  // namespace
}  // namespace server_config_web
