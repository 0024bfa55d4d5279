/*
 * Checks which notifications fall due, by calling plan_notifications at hand-picked times on one
 * record carried from call to call. The record keeps sightings, absences and per-channel state
 * between plans, so the calls in a test must run in time order. Planning does not mark an alert as
 * told, which is why tests write told entries themselves.
 */
#include "notifications/notification_plan.hpp"

#include <gtest/gtest.h>

namespace tunnel_client {
namespace {

OwnerAlert alert(const std::string& id) {
    return {id, "danger", "Titre " + id, "Détail", std::nullopt, "Action"};
}

// In seconds: 300 of grace, 86400 between reminders, a first retry pause of 30 and a longest one
// of 3600. The boundary times below are derived from these.
const NotificationTiming kTiming{300.0, 86400.0, 30.0, 3600.0};
const std::vector<std::string> kWebhook{"webhook"};

std::vector<DueNotification> plan(NotificationRecord& record, const std::vector<OwnerAlert>& active,
                                  double now, const std::vector<std::string>& channels = kWebhook) {
    return plan_notifications(record, active, channels, kTiming, now);
}

TEST(NotificationPlan, AnAlertIsAnnouncedOnceItHasOutlastedTheGrace) {
    NotificationRecord record;
    EXPECT_TRUE(plan(record, {alert("a")}, 1000).empty());
    EXPECT_TRUE(plan(record, {alert("a")}, 1299).empty());
    EXPECT_EQ(plan(record, {alert("a")}, 1300),
              (std::vector<DueNotification>{{"webhook", "alerte", "a"}}));
}

TEST(NotificationPlan, ABlipShorterThanTheGraceIsForgottenAndItsGraceStartsAgain) {
    NotificationRecord record;
    plan(record, {alert("a")}, 1000);
    EXPECT_TRUE(plan(record, {}, 1200).empty());
    EXPECT_TRUE(record.seen_since.empty());
    EXPECT_TRUE(record.gone_since.empty());
    EXPECT_TRUE(plan(record, {alert("a")}, 1400).empty());
    // The grace runs from the return at 1400, so 1699 is one second short although the first
    // sighting was at 1000.
    EXPECT_TRUE(plan(record, {alert("a")}, 1699).empty());
    EXPECT_EQ(plan(record, {alert("a")}, 1700).size(), 1u);
}

TEST(NotificationPlan, AToldAlertIsRemindedDailyAndClearedOnceGoneForTheGrace) {
    NotificationRecord record;
    record.channels["webhook"].told["a"] = {1000, "Titre a"};
    EXPECT_TRUE(plan(record, {alert("a")}, 1000 + 86399).empty());
    EXPECT_EQ(plan(record, {alert("a")}, 1000 + 86400),
              (std::vector<DueNotification>{{"webhook", "rappel", "a"}}));

    // Gone, then back within the grace: the owner was never told it cleared.
    record.channels["webhook"].told["a"].at = 90000;
    EXPECT_TRUE(plan(record, {}, 90000).empty());
    EXPECT_TRUE(plan(record, {alert("a")}, 90100).empty());
    EXPECT_TRUE(record.gone_since.empty());

    // The earlier absence was wiped, so this one counts from 91000 and is reported at 91300, not
    // before.
    EXPECT_TRUE(plan(record, {}, 91000).empty());
    EXPECT_TRUE(plan(record, {}, 91299).empty());
    EXPECT_EQ(plan(record, {}, 91300),
              (std::vector<DueNotification>{{"webhook", "resolue", "a"}}));
}

TEST(NotificationPlan, AChannelWaitingForItsRetryDoesNotHoldBackTheOther) {
    NotificationRecord record;
    record.channels["webhook"].retry_at = 2000;
    const std::vector<std::string> both{"webhook", "email"};
    plan(record, {alert("a"), alert("b")}, 1000, both);
    EXPECT_EQ(plan(record, {alert("a"), alert("b")}, 1500, both),
              (std::vector<DueNotification>{{"email", "alerte", "a"}, {"email", "alerte", "b"}}));
    // The pause ends at exactly 2000. Two alerts on two channels make four, email's pair being due
    // again because nothing recorded it as told.
    EXPECT_EQ(plan(record, {alert("a"), alert("b")}, 2000, both).size(), 4u);
}

TEST(NotificationPlan, TheRecordOfAChannelNoLongerSetIsDropped) {
    NotificationRecord record;
    record.channels["email"].told["a"] = {1000, "Titre a"};
    EXPECT_TRUE(plan(record, {}, 5000).empty());
    EXPECT_FALSE(record.channels.contains("email"));
    EXPECT_TRUE(record.gone_since.empty());
}

TEST(NotificationPlan, TheRetryPauseDoublesUpToTheLongest) {
    // The pause is 30 doubled for each failure after the first: the seventh gives 30 * 64 = 1920,
    // the eighth would give 3840 and is cut to 3600.
    const std::vector<std::pair<int, double>> cases{
        {1, 30}, {2, 60}, {3, 120}, {7, 1920}, {8, 3600}, {1000, 3600}};
    for (const auto& [failures, pause] : cases) {
        EXPECT_EQ(retry_delay(failures, kTiming), pause) << failures;
    }
}

}  // namespace
}  // namespace tunnel_client
