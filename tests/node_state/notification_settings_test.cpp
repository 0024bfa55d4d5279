#include "node_state/notification_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "node_state/settings.hpp"

namespace tunnel_client {
namespace {

using Environment = std::map<std::string, std::string>;

NotificationSettings read(const Environment& env) {
    return read_notification_settings([&env](const std::string& name) -> std::optional<std::string> {
        auto found = env.find(name);
        return found == env.end() ? std::nullopt : std::optional(found->second);
    });
}

const Environment kEmail = {{"QUARVIX_NOTIFY_SMTP_URL", "smtp://mail.example.org:587"},
                            {"QUARVIX_NOTIFY_SMTP_USER", "noeud"},
                            {"QUARVIX_NOTIFY_SMTP_PASSWORD", " pw-Zx9 "},
                            {"QUARVIX_NOTIFY_EMAIL_FROM", "noeud@example.org"},
                            {"QUARVIX_NOTIFY_EMAIL_TO", " alice@example.org, bob@example.net ,"}};

Environment with(Environment env, const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

TEST(NotificationSettings, NothingSetMeansNoChannel) {
    const auto s = read({});
    EXPECT_FALSE(s.has_webhook());
    EXPECT_FALSE(s.has_email());
    EXPECT_EQ(s.grace_seconds, 300);
}

TEST(NotificationSettings, BothChannelsAreReadWithTheirSecretsUntouched) {
    auto env = kEmail;
    env["QUARVIX_NOTIFY_WEBHOOK_URL"] = " https://ntfy.example.org/quarvix?auth=abc ";
    env["QUARVIX_NOTIFY_WEBHOOK_TOKEN"] = "tk_123";
    env["QUARVIX_NOTIFY_GRACE_SECONDS"] = "0";
    const auto s = read(env);
    EXPECT_EQ(s.webhook_url, "https://ntfy.example.org/quarvix?auth=abc");
    EXPECT_EQ(s.webhook_token, "tk_123");
    EXPECT_EQ(s.smtp_url, "smtp://mail.example.org:587");
    EXPECT_EQ(s.smtp_password, " pw-Zx9 ");  // blanks may belong to a password
    EXPECT_EQ(s.email_to, (std::vector<std::string>{"alice@example.org", "bob@example.net"}));
    EXPECT_EQ(s.grace_seconds, 0);
    // Through the node's settings as well.
    const auto settings = read_settings(
        [&env](const std::string& name) -> std::optional<std::string> {
            auto found = env.find(name);
            return found == env.end() ? std::nullopt : std::optional(found->second);
        },
        BuildValues{"1.1.0", "https://api.example", "https://fallback.example", "t"});
    EXPECT_EQ(settings.NOTIFICATIONS, s);
}

struct Refusal {
    Environment env;
    std::string variable;  // named by the message
    std::string secret;    // never in the message ("" when none is at stake)
};

class RefusedNotificationSetting : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedNotificationSetting, StopsStartUpNamingTheVariableButNoSecret) {
    const auto& refusal = GetParam();
    try {
        read(refusal.env);
        FAIL() << "accepted " << refusal.variable;
    } catch (const SettingsError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(refusal.variable), std::string::npos) << message;
        if (!refusal.secret.empty()) {
            EXPECT_EQ(message.find(refusal.secret), std::string::npos) << message;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedNotificationSetting,
    ::testing::Values(
        Refusal{{{"QUARVIX_NOTIFY_WEBHOOK_URL", "http://hooks.example.org/x?key=s3cr3t"}},
                "QUARVIX_NOTIFY_WEBHOOK_URL", "s3cr3t"},
        Refusal{{{"QUARVIX_NOTIFY_WEBHOOK_URL", "https:///chemin"}}, "QUARVIX_NOTIFY_WEBHOOK_URL", ""},
        Refusal{{{"QUARVIX_NOTIFY_WEBHOOK_TOKEN", "tk_orphelin"}}, "QUARVIX_NOTIFY_WEBHOOK_TOKEN",
                "tk_orphelin"},
        Refusal{{{"QUARVIX_NOTIFY_WEBHOOK_URL", "https://h.example"},
                 {"QUARVIX_NOTIFY_WEBHOOK_TOKEN", "tk 1\n"}},
                "QUARVIX_NOTIFY_WEBHOOK_TOKEN", "tk 1"},
        Refusal{with(kEmail, "QUARVIX_NOTIFY_SMTP_URL", "imap://mail.example.org"),
                "QUARVIX_NOTIFY_SMTP_URL", ""},
        Refusal{with(kEmail, "QUARVIX_NOTIFY_SMTP_URL", "smtps://u:pw-secret@mail.example.org?x"),
                "QUARVIX_NOTIFY_SMTP_URL", "pw-secret"},
        Refusal{with(kEmail, "QUARVIX_NOTIFY_SMTP_USER", ""), "QUARVIX_NOTIFY_SMTP_USER",
                "pw-Zx9"},
        Refusal{with(kEmail, "QUARVIX_NOTIFY_EMAIL_FROM", "noeud"), "QUARVIX_NOTIFY_EMAIL_FROM", ""},
        Refusal{with(kEmail, "QUARVIX_NOTIFY_EMAIL_TO", "alice@example.org\r\nBcc: x@y.z"),
                "QUARVIX_NOTIFY_EMAIL_TO", ""},
        Refusal{with(kEmail, "QUARVIX_NOTIFY_EMAIL_TO", " , "), "QUARVIX_NOTIFY_EMAIL_TO", ""},
        Refusal{{{"QUARVIX_NOTIFY_EMAIL_TO", "alice@example.org"}}, "QUARVIX_NOTIFY_SMTP_URL", ""},
        Refusal{{{"QUARVIX_NOTIFY_CA_BUNDLE", "/nulle/part/ca.pem"}}, "QUARVIX_NOTIFY_CA_BUNDLE",
                ""},
        Refusal{{{"QUARVIX_NOTIFY_GRACE_SECONDS", "-5"}}, "QUARVIX_NOTIFY_GRACE_SECONDS", ""},
        Refusal{{{"QUARVIX_NOTIFY_GRACE_SECONDS", "5 min"}}, "QUARVIX_NOTIFY_GRACE_SECONDS", ""}));

}  // namespace
}  // namespace tunnel_client
