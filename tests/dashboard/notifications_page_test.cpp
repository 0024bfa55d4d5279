// The notifications card of the dashboard and its test button, with a real HTTPS webhook
// receiver and an e-mail channel whose server does not answer: channels shown without their
// secrets, each one's last sending, the test's outcome flashed, /metrics naming the failing
// channel, and no secret on the page, in /metrics or in the journal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "dashboard_fixture.hpp"
#include "flash_location.hpp"
#include "node_state/journal.hpp"
#include "notifications/node_notifications.hpp"
#include "notifications/notification_receivers.hpp"
#include "support/crypto.hpp"

namespace server_config_web::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "tk_dashboard_SECRET";
constexpr const char* kPassword = "mdp-dashboard-SECRET";

// A loopback port that nothing listens on (taken, then let go).
int closed_port() {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(socket_fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(socket_fd);
    return ntohs(address.sin_port);
}

// The page's text as read: the template escapes "/" and "'" in every value.
std::string unescaped(std::string html) {
    for (const auto& [entity, text] : {std::pair{"&#x2F;", "/"}, std::pair{"&#39;", "'"}}) {
        for (auto at = html.find(entity); at != std::string::npos; at = html.find(entity, at)) {
            html.replace(at, std::string(entity).size(), text);
        }
    }
    return html;
}

class NotificationsPage : public DashboardFixture {
  protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        folder_ = fs::temp_directory_path() / ("quarvix-notify-page-" + support::crypto::random_hex(6));
        fs::create_directories(folder_);
        certificates_ = std::make_unique<notification_test::CertificateFiles>(folder_);
        webhook_ = std::make_unique<notification_test::WebhookReceiver>(*certificates_);
    }
    void TearDown() override {
        tunnel_client::start_node_notifications({}, std::nullopt);  // none again
        webhook_.reset();
        fs::remove_all(folder_);
        DashboardFixture::TearDown();
    }

    fs::path folder_;
    std::unique_ptr<notification_test::CertificateFiles> certificates_;
    std::unique_ptr<notification_test::WebhookReceiver> webhook_;
};

TEST_F(NotificationsPage, WithoutChannelsThePageSaysHowToSetOneAndTheButtonIsAbsent) {
    tunnel_client::start_node_notifications({}, std::nullopt);
    const auto page = get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Aucun canal de notification n'est configuré"), std::string::npos);
    EXPECT_EQ(page.body.find("send_test_notification"), std::string::npos);
    const auto metrics = get("/metrics");
    EXPECT_EQ(metrics.body.find("quarvix_notification_channel_failing"), std::string::npos);
}

TEST_F(NotificationsPage, ChannelsTheirLastSendingAndTheTestButtonWithoutASecret) {
    tunnel_client::NotificationSettings settings;
    settings.webhook_url = webhook_->url() + "?cle=SECRETQ";
    settings.webhook_token = kToken;
    settings.smtp_url = "smtp://127.0.0.1:" + std::to_string(closed_port());
    settings.smtp_user = "noeud";
    settings.smtp_password = kPassword;
    settings.email_from = "noeud@example.org";
    settings.email_to = {"alice@example.org"};
    settings.ca_bundle = certificates_->ca.string();
    tunnel_client::start_node_notifications(settings, folder_ / "state");

    auto page = get("/");
    ASSERT_EQ(page.status, 200);
    page.body = unescaped(page.body);
    EXPECT_NE(page.body.find("Webhook " + webhook_->url() + " (avec jeton)"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("E-mail à alice@example.org par smtp://127.0.0.1:"), std::string::npos);
    EXPECT_NE(page.body.find("Rien envoyé pour l'instant."), std::string::npos);
    EXPECT_NE(page.body.find("Envoyer une notification de test"), std::string::npos);

    const auto answer = post({{"send_test_notification", "1"}});
    ASSERT_EQ(answer.status, 302) << answer.body;
    const std::string location = answer.header("Location");
    const auto outcome = outcome_at(location);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->ok.find("Notification de test en échec : email : "), 0u) << outcome->ok;
    EXPECT_EQ(outcome->level, "danger");
    EXPECT_EQ(outcome->tab, "overview");
    ASSERT_EQ(webhook_->posts().size(), 1u);
    EXPECT_EQ(webhook_->posts()[0].authorization, std::string("Bearer ") + kToken);

    page = get("/");
    page.body = unescaped(page.body);
    EXPECT_NE(page.body.find("(test) : réussi."), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("(test) : échec, "), std::string::npos);
    EXPECT_NE(page.body.find("En échec"), std::string::npos);
    const auto metrics = get("/metrics");
    EXPECT_NE(metrics.body.find("quarvix_notification_channel_failing{channel=\"webhook\"} 0"),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("quarvix_notification_channel_failing{channel=\"email\"} 1"),
              std::string::npos);

    std::string everything = page.body + metrics.body + location + outcome->ok;
    for (const auto& line : tunnel_client::journal_lines()) {
        everything += line;
    }
    for (const std::string secret : {kToken, kPassword, "SECRETQ"}) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace server_config_web::testing
