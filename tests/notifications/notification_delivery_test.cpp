// The dispatcher against real receivers: an HTTPS webhook receiver and an SMTP server with
// STARTTLS (or implicit TLS) and a login, each under a throw-away CA. The clock is the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "node_state/journal.hpp"
#include "notifications/node_notifications.hpp"
#include "notifications/notification_dispatcher.hpp"
#include "notifications/notification_receivers.hpp"
#include "support/crypto.hpp"
#include "support/json_parse.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;
using notification_test::CertificateFiles;
using notification_test::SmtpReceiver;
using notification_test::WebhookReceiver;

constexpr const char* kToken = "tk_webhook_SECRET";
constexpr const char* kPassword = "mdp SMTP secret";

// The alert's own start is 1000.0 seconds after the epoch, apart from the test clock: it comes out
// as 1970-01-01T00:16:40Z in the webhook document, while the delays count from when the dispatcher
// first observes the alert.
OwnerAlert alert(const std::string& id) {
    return {id, "danger", "Le coffre ne s'ouvre plus", "Détail de " + id, 1000.0,
            "Redémarrez le nœud."};
}

// The decoded text of a mail's Base64 body.
std::string mail_body(const std::string& mail) {
    // Headers end at the first empty line; the 4 skips its two CRLFs. Base64 in a mail is broken
    // into lines, so the line ends are taken out before decoding.
    const auto blank = mail.find("\r\n\r\n");
    std::string encoded;
    for (char c : mail.substr(blank + 4)) {
        if (c != '\r' && c != '\n') {
            encoded += c;
        }
    }
    return support::crypto::base64_decode_strict(encoded).value_or("<not base64>");
}

std::string mail_subject(const std::string& mail) {
    // 19 is the length of "Subject: =?UTF-8?B?": 9 for the header name with its blank and 10 for
    // the encoding mark. Reading stops at the first "?=", so the subject is expected in a single
    // encoded word.
    const auto start = mail.find("Subject: =?UTF-8?B?") + 19;
    const auto end = mail.find("?=", start);
    return support::crypto::base64_decode_strict(mail.substr(start, end - start)).value_or("");
}

// Owns the receivers, their certificates and a temporary folder, and mostly drives the dispatcher
// by hand: round sets the clock, observes and steps on the test's thread, so a day passes without
// waiting.
class NotificationDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without this interpreter SetUp ends before creating anything; TearDown still runs after
        // a skip, which is why it checks folder_ for an empty path.
        python_ = notification_test::python_with_aiosmtpd();
        if (python_.empty()) {
            GTEST_SKIP() << "/usr/bin/python3 without aiosmtpd (scripts/install-deps installs "
                            "python3-aiosmtpd)";
        }
        folder_ = fs::temp_directory_path() /
                  ("quarvix-notify-" + support::crypto::random_hex(6));
        fs::create_directories(folder_);
        certificates_ = std::make_unique<CertificateFiles>(folder_);
        webhook_ = std::make_unique<WebhookReceiver>(*certificates_);
        smtp_ = std::make_unique<SmtpReceiver>(python_, *certificates_, folder_, "starttls",
                                               "noeud", kPassword);
        // Drops journal lines of earlier tests, so the searches below see this test's own.
        clear_logs();
    }
    void TearDown() override {
        // The dispatcher goes first because it talks to the receivers, and the folder last because
        // the receivers were given files in it.
        dispatcher_.reset();
        smtp_.reset();
        webhook_.reset();
        if (!folder_.empty()) {
            fs::remove_all(folder_);
        }
    }

    // Port 0 selects the fixture's STARTTLS receiver; another port points to a receiver the test
    // started itself. Webhook and mail share the one CA bundle, so replacing ca_bundle affects
    // both.
    NotificationSettings settings(const std::string& smtp_scheme = "smtp", int smtp_port = 0) const {
        NotificationSettings s;
        s.webhook_url = webhook_->url();
        s.webhook_token = kToken;
        s.smtp_url = smtp_scheme + "://127.0.0.1:" +
                     std::to_string(smtp_port != 0 ? smtp_port : smtp_->port());
        s.smtp_user = "noeud";
        s.smtp_password = kPassword;
        s.email_from = "noeud@example.org";
        s.email_to = {"alice@example.org", "bob@example.net"};
        s.ca_bundle = certificates_->ca.string();
        return s;
    }

    // The clock function reads now_ through this at each call, so a test moves time by changing
    // the member. NotificationTiming{} keeps the default delays, which the tests below show as 300
    // seconds of grace and 86400 between reminders.
    std::unique_ptr<NotificationDispatcher> dispatcher(const NotificationSettings& s) {
        return std::make_unique<NotificationDispatcher>(
            notification_channels(s), record_file(), NotificationTiming{}, [this] { return now_; },
            [] { return NodeIdentity{"nas-salon", "1.1.0"}; });
    }

    // Observe `alerts` at `now`, then one round.
    void round(NotificationDispatcher& d, const std::vector<OwnerAlert>& alerts, double now) {
        now_ = now;
        d.observe(alerts);
        d.step();
    }

    fs::path record_file() const { return folder_ / "state" / "notifications.json"; }

    // Every place a secret could leak to: the journal, the record, the page's statuses.
    void expect_no_secret_anywhere(const NotificationDispatcher& d) const {
        std::string seen;
        for (const auto& line : journal_lines()) {
            seen += line + "\n";
        }
        if (fs::exists(record_file())) {
            seen += notification_test::read_text(record_file());
        }
        for (const auto& status : d.status()) {
            seen += status.description + (status.last ? status.last->error : "");
        }
        // "SECRETQ" is the query value that the last test puts in the webhook address.
        for (const std::string secret : {kToken, kPassword, "SECRETQ"}) {
            EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;
        }
    }

    std::string python_;
    fs::path folder_;
    double now_ = 0.0;
    std::unique_ptr<CertificateFiles> certificates_;
    std::unique_ptr<WebhookReceiver> webhook_;
    std::unique_ptr<SmtpReceiver> smtp_;
    std::unique_ptr<NotificationDispatcher> dispatcher_;
};

TEST_F(NotificationDelivery, AnAlertIsSentAfterTheGraceRemindedDailyAndItsClearingToo) {
    dispatcher_ = dispatcher(settings());
    round(*dispatcher_, {alert("cle_coffre")}, 10000);
    // First observed at 10000 with a grace of 300 seconds: at 10299 nothing goes out, at 10300 the
    // alert does.
    round(*dispatcher_, {alert("cle_coffre")}, 10299);
    EXPECT_TRUE(webhook_->posts().empty());
    EXPECT_TRUE(smtp_->mails().empty());

    round(*dispatcher_, {alert("cle_coffre")}, 10300);
    ASSERT_EQ(webhook_->posts().size(), 1u);
    const auto post = webhook_->posts()[0];
    EXPECT_EQ(post.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(post.content_type, "application/json");
    const auto document = support::parse_json(post.body);
    EXPECT_EQ(document, support::parse_json(R"({"type":"alerte","alerte":"cle_coffre",
        "niveau":"danger","titre":"Le coffre ne s'ouvre plus","texte":"Détail de cle_coffre",
        "que_faire":"Redémarrez le nœud.","depuis":"1970-01-01T00:16:40Z","noeud":"nas-salon",
        "version":"1.1.0"})"));
    ASSERT_EQ(smtp_->mails().size(), 1u);
    const auto mail = smtp_->mails()[0];
    EXPECT_NE(mail.find("X-Envelope-To: alice@example.org,bob@example.net"), std::string::npos);
    EXPECT_EQ(mail_subject(mail), "[Quarvix nas-salon] Alerte : Le coffre ne s'ouvre plus");
    EXPECT_NE(mail_body(mail).find("Que faire : Redémarrez le nœud."), std::string::npos);

    // Once is enough while it stays; a day later, a reminder.
    round(*dispatcher_, {alert("cle_coffre")}, 10300 + 86399);
    EXPECT_EQ(webhook_->posts().size(), 1u);
    // The day runs from the sending at 10300, not from the first sight at 10000.
    round(*dispatcher_, {alert("cle_coffre")}, 10300 + 86400);
    ASSERT_EQ(webhook_->posts().size(), 2u);
    EXPECT_EQ(support::parse_json(webhook_->posts()[1].body)["type"], "rappel");
    ASSERT_EQ(smtp_->mails().size(), 2u);
    EXPECT_EQ(mail_subject(smtp_->mails()[1]).find("[Quarvix nas-salon] Rappel : "), 0u);

    // Gone: said once it has stayed gone through the grace.
    round(*dispatcher_, {}, 200000);
    // Clearing has the same 300 seconds, counted from 200000 when the alert was first found
    // missing.
    round(*dispatcher_, {}, 200299);
    EXPECT_EQ(webhook_->posts().size(), 2u);
    round(*dispatcher_, {}, 200300);
    ASSERT_EQ(webhook_->posts().size(), 3u);
    EXPECT_EQ(support::parse_json(webhook_->posts()[2].body)["type"], "resolue");
    ASSERT_EQ(smtp_->mails().size(), 3u);
    EXPECT_EQ(mail_subject(smtp_->mails()[2]), "[Quarvix nas-salon] Résolu : Le coffre ne s'ouvre plus");
    round(*dispatcher_, {}, 300000);
    EXPECT_EQ(webhook_->posts().size(), 3u);
    EXPECT_EQ(smtp_->mails().size(), 3u);
    expect_no_secret_anywhere(*dispatcher_);
}

// The agent's pass only hands the alerts over; the dispatcher's own thread sends them.
TEST_F(NotificationDelivery, TheWorkerSendsWhatTheCallerHandsOverWithoutHoldingItUp) {
    auto s = settings();
    // With no grace the alert is due as soon as it is observed, so a fixed clock is enough.
    s.grace_seconds = 0;
    auto channels = notification_channels(s);
    NotificationTiming timing;
    timing.grace_seconds = 0;
    // Built directly rather than through dispatcher(), with a clock that reads no fixture member,
    // as the worker's thread runs beside the test's.
    dispatcher_ = std::make_unique<NotificationDispatcher>(
        std::move(channels), record_file(), timing, [] { return 5000.0; },
        [] { return NodeIdentity{"nas-salon", "1.1.0"}; });
    dispatcher_->start();
    dispatcher_->observe({alert("espace_libre")});
    // Real time, unlike the dispatcher's clock: the loop polls until both channels have delivered,
    // and after 30 seconds gives up so that the checks fail rather than hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((webhook_->posts().empty() || smtp_->mails().empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dispatcher_->stop();
    ASSERT_EQ(webhook_->posts().size(), 1u);
    EXPECT_EQ(smtp_->mails().size(), 1u);
    EXPECT_EQ(support::parse_json(webhook_->posts()[0].body)["alerte"], "espace_libre");
}

TEST_F(NotificationDelivery, ARestartResendsNothingAlreadyToldAndTheRecordIsOwnerOnly) {
    dispatcher_ = dispatcher(settings());
    round(*dispatcher_, {alert("cle_coffre")}, 10000);
    // At this round cle_coffre has used up its grace, 10000 + 300, while horloge_decalee is seen
    // for the first time.
    round(*dispatcher_, {alert("cle_coffre"), alert("horloge_decalee")}, 10300);
    ASSERT_EQ(webhook_->posts().size(), 1u);
    dispatcher_.reset();

    struct stat info {};
    ASSERT_EQ(stat(record_file().c_str(), &info), 0);
    // The mask keeps the permission bits: the owner may read and write the file, and 0700 on its
    // folder bars group and others there too.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(stat(record_file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The node starts again: the told alert stays told, the other keeps its grace.
    dispatcher_ = dispatcher(settings());
    round(*dispatcher_, {alert("cle_coffre"), alert("horloge_decalee")}, 10400);
    EXPECT_EQ(webhook_->posts().size(), 1u);
    // horloge_decalee is due at 10300 + 300 = 10600. Had the restart begun its grace anew at
    // 10400, it would be due at 10700 and this round would send nothing.
    round(*dispatcher_, {alert("cle_coffre"), alert("horloge_decalee")}, 10600);
    ASSERT_EQ(webhook_->posts().size(), 2u);
    EXPECT_EQ(support::parse_json(webhook_->posts()[1].body)["alerte"], "horloge_decalee");
    EXPECT_EQ(smtp_->mails().size(), 2u);
    expect_no_secret_anywhere(*dispatcher_);
}

TEST_F(NotificationDelivery, FailingReceiversAreRetriedWithBackOffAndShownUntilTheyRecover) {
    dispatcher_ = dispatcher(settings());
    webhook_->answer_with(503);
    smtp_->refuse_mails(true);
    round(*dispatcher_, {alert("cle_coffre")}, 10000);
    round(*dispatcher_, {alert("cle_coffre")}, 10300);
    // The receiver records a post even when it answers 503, so posts counts attempts; refused
    // mails are not counted in mails.
    EXPECT_EQ(webhook_->posts().size(), 1u);
    for (const auto& status : dispatcher_->status()) {
        EXPECT_TRUE(status.failing) << status.key;
        ASSERT_TRUE(status.last.has_value());
        EXPECT_FALSE(status.last->ok);
    }
    EXPECT_NE(dispatcher_->status()[0].last->error.find("503"), std::string::npos);
    // libcurl words a refused mail its own way; the server is named, never the login.
    EXPECT_NE(dispatcher_->status()[1].last->error.find("(SMTP smtp://127.0.0.1:"),
              std::string::npos)
        << dispatcher_->status()[1].last->error;

    // Nothing before the 30 s pause ends; a second failure doubles it.
    round(*dispatcher_, {alert("cle_coffre")}, 10329);
    EXPECT_EQ(webhook_->posts().size(), 1u);
    // The first failure was at 10300, so the retry is due at 10330; failing again there moves the
    // next one to 10330 + 60 = 10390.
    round(*dispatcher_, {alert("cle_coffre")}, 10330);
    EXPECT_EQ(webhook_->posts().size(), 2u);
    webhook_->answer_with(200);
    smtp_->refuse_mails(false);
    round(*dispatcher_, {alert("cle_coffre")}, 10389);
    EXPECT_EQ(webhook_->posts().size(), 2u);
    round(*dispatcher_, {alert("cle_coffre")}, 10390);
    EXPECT_EQ(webhook_->posts().size(), 3u);
    EXPECT_EQ(smtp_->mails().size(), 1u);
    for (const auto& status : dispatcher_->status()) {
        EXPECT_FALSE(status.failing) << status.key;
        EXPECT_TRUE(status.last->ok);
    }
    // Told now: nothing more until the reminder.
    round(*dispatcher_, {alert("cle_coffre")}, 20000);
    EXPECT_EQ(webhook_->posts().size(), 3u);

    bool journalled = false;
    for (const auto& line : journal_lines()) {
        journalled = journalled || (line.find("[WARNING]") != std::string::npos &&
                                    line.find("Notification en échec par webhook") != std::string::npos);
    }
    EXPECT_TRUE(journalled);
    expect_no_secret_anywhere(*dispatcher_);
}

TEST_F(NotificationDelivery, TheTestMessageGoesThroughImplicitTlsAndTheWebhook) {
    // TLS from the first byte rather than through STARTTLS; the fixture's own receiver stays up,
    // and settings is given this port instead.
    SmtpReceiver implicit(python_, *certificates_, folder_, "implicit", "noeud", kPassword);
    dispatcher_ = dispatcher(settings("smtps", implicit.port()));
    now_ = 5000;
    // A test message needs no observed alert and no round: it goes to both channels during the
    // call, which returns their joint outcome.
    const auto outcome = dispatcher_->send_test();
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, "Notification de test envoyée (webhook, email).");
    ASSERT_EQ(webhook_->posts().size(), 1u);
    EXPECT_EQ(support::parse_json(webhook_->posts()[0].body)["type"], "test");
    ASSERT_EQ(implicit.mails().size(), 1u);
    EXPECT_EQ(mail_subject(implicit.mails()[0]), "[Quarvix nas-salon] Notification de test");
    for (const auto& status : dispatcher_->status()) {
        ASSERT_TRUE(status.last.has_value());
        EXPECT_EQ(status.last->kind, "test");
        EXPECT_TRUE(status.last->ok);
    }
}

TEST_F(NotificationDelivery, RefusedLoginsUnknownCertificatesAndSecretsInAddressesLeakNothing) {
    auto s = settings();
    // Wrong as a login but still containing the real password, so the searches for kPassword catch
    // either one.
    s.smtp_password = std::string(kPassword) + " faux";
    // Puts a secret in the address itself, which an error text might otherwise quote.
    s.webhook_url += "?key=SECRETQ";
    webhook_->answer_with(500);
    dispatcher_ = dispatcher(s);
    auto outcome = dispatcher_->send_test();
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find("webhook : Réponse HTTP 500"), std::string::npos)
        << outcome.message;
    EXPECT_NE(outcome.message.find("email : "), std::string::npos) << outcome.message;
    EXPECT_EQ(outcome.message.find(kPassword), std::string::npos);
    EXPECT_EQ(outcome.message.find("SECRETQ"), std::string::npos);
    EXPECT_TRUE(smtp_->mails().empty());

    // A receiver whose certificate no trusted CA signed gets nothing.
    fs::create_directories(folder_ / "other");
    const CertificateFiles other(folder_ / "other");
    // Login, address and answer are right again, so the foreign CA is the one thing left that can
    // fail.
    s = settings();
    s.ca_bundle = other.ca.string();
    webhook_->answer_with(200);
    dispatcher_ = dispatcher(s);
    outcome = dispatcher_->send_test();
    EXPECT_FALSE(outcome.ok);
    // The certificate is rejected during the TLS handshake, before a request is sent, so the count
    // does not grow.
    EXPECT_TRUE(webhook_->posts().size() == 1u);  // only the 500 above
    EXPECT_TRUE(smtp_->mails().empty());
    expect_no_secret_anywhere(*dispatcher_);
}

}  // namespace
}  // namespace tunnel_client
