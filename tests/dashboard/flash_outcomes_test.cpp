// The alert above the tabs shows only what the node itself said: an action's outcome kept on the
// node's side under a random token, for a few minutes, in a ring of fixed size. Text that
// another page puts in the dashboard's address never reaches the banner.
#include "server_config_web/flash_outcomes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_fixture.hpp"
#include "flash_location.hpp"
#include "server_config_web/actions.hpp"

namespace server_config_web {
namespace {

using namespace std::chrono_literals;
using Clock = FlashOutcomes::Clock;

// Plain byte search, so accented text matches only in the same encoding. An empty part is found in
// every text, which would make a check with it mean nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A token of the right form that the dashboard never gave.
std::string unknown_token() {
    // The letter a is a hexadecimal digit and the length is right, so only the lookup can turn
    // this token down, not its form. Round brackets give a repeated character; braces would build
    // a two-character list.
    return std::string(FlashOutcomes::TOKEN_LENGTH, 'a');
}

TEST(FlashOutcomes, AnOutcomeIsShownUnderItsOwnTokenForAFewMinutesOnly) {
    FlashOutcomes outcomes;
    // The time is handed to remember and recall, so the test moves through the whole window
    // without sleeping.
    const Clock::time_point kept_at = Clock::now();
    const Flash flash{"Logs locaux effacés.", "success"};
    const std::string token = outcomes.remember(flash, kept_at);

    EXPECT_EQ(token.size(), FlashOutcomes::TOKEN_LENGTH);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(outcomes.recall(token, kept_at), flash);
    // Recalling does not use the token up: this is the second answer for it. The window is half
    // open: one second before SHOWN_FOR is still inside, SHOWN_FOR itself is outside.
    EXPECT_EQ(outcomes.recall(token, kept_at + FlashOutcomes::SHOWN_FOR - 1s), flash)
        << "shown again on a reload within the window";
    EXPECT_EQ(outcomes.recall(token, kept_at + FlashOutcomes::SHOWN_FOR), std::nullopt)
        << "expired";
    // The age here is -1 s, which a test of "younger than SHOWN_FOR" alone would let through.
    EXPECT_EQ(outcomes.recall(token, kept_at - 1s), std::nullopt) << "a time before it was kept";
}

TEST(FlashOutcomes, ATokenThatWasNeverGivenShowsNothing) {
    FlashOutcomes outcomes;
    const Clock::time_point now = Clock::now();
    // An empty ring must not answer for its unused slots.
    EXPECT_EQ(outcomes.recall("", now), std::nullopt);
    // With one real outcome in the ring, the tokens below are compared with a used slot and not
    // only with empty ones.
    const std::string token = outcomes.remember({"Vrai message.", "success"}, now);
    // Each variant fails in its own way: empty, right form but not given, cut to 31 characters,
    // one character too long, shifted with a letter that is not hexadecimal, and plain text. All
    // are std::string, since a braced list in a loop needs a single type.
    for (const std::string& forged :
         {std::string(), unknown_token(), token.substr(0, 31), token + "0", token.substr(1) + "x",
          std::string("Clé du coffre compromise")}) {
        EXPECT_EQ(outcomes.recall(forged, now), std::nullopt) << forged;
    }
}

TEST(FlashOutcomes, TheRingKeepsTheNewestOutcomesOnly) {
    FlashOutcomes outcomes;
    const Clock::time_point now = Clock::now();
    std::vector<std::string> tokens;
    // The bound is inclusive, so CAPACITY + 1 outcomes are kept: with a capacity of 4 these would
    // be messages 0 to 4, and message 4 would push out message 0. All carry the same time, so age
    // plays no part in the loss.
    for (std::size_t i = 0; i <= FlashOutcomes::CAPACITY; ++i) {
        tokens.push_back(outcomes.remember({"message " + std::to_string(i), "success"}, now));
    }
    EXPECT_EQ(outcomes.recall(tokens.front(), now), std::nullopt)
        << "the oldest went when the ring was full";
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        EXPECT_EQ(outcomes.recall(tokens[i], now),
                  (Flash{"message " + std::to_string(i), "success"}));
    }
}

TEST(FlashOutcomes, WorkersRememberAndRecallSideBySide) {
    // The dashboard's eight workers, each keeping its share of a full ring at once.
    constexpr std::size_t kWorkers = 8;
    // The shares must add up to exactly CAPACITY, so that nothing is pushed out and the final
    // count holds; this needs a capacity divisible by kWorkers.
    constexpr std::size_t kEach = FlashOutcomes::CAPACITY / kWorkers;
    FlashOutcomes outcomes;
    const Clock::time_point now = Clock::now();
    // Sized before the threads start: each one appends only to its own inner vector, so the tokens
    // need no lock and only the ring is shared.
    std::vector<std::vector<std::string>> tokens(kWorkers);
    std::vector<std::thread> workers;
    for (std::size_t worker = 0; worker < kWorkers; ++worker) {
        // The worker number is captured by value because the loop goes on changing it; the rest is
        // shared by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, worker] {
            for (std::size_t i = 0; i < kEach; ++i) {
                const std::string message =
                    "worker " + std::to_string(worker) + " outcome " + std::to_string(i);
                tokens[worker].push_back(outcomes.remember({message, "warning"}, now));
                (void)outcomes.recall(tokens[worker].back(), now);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<std::string> distinct;
    for (std::size_t worker = 0; worker < kWorkers; ++worker) {
        for (std::size_t i = 0; i < kEach; ++i) {
            distinct.insert(tokens[worker][i]);
            EXPECT_EQ(outcomes.recall(tokens[worker][i], now),
                      (Flash{"worker " + std::to_string(worker) + " outcome " + std::to_string(i),
                             "warning"}));
        }
    }
    // A token given twice would be stored once in the set and leave it short.
    EXPECT_EQ(distinct.size(), FlashOutcomes::CAPACITY);
}

class FlashOnThePage : public testing::DashboardFixture {};

TEST_F(FlashOnThePage, AForgedMessageInTheAddressShowsNothing) {
    if (machine_disk_raises_its_alert()) {
        GTEST_SKIP() << "this machine's disk is nearly full: the node's own free-space alert "
                        "shows on every page";
    }
    const std::string forged =
        "ok=Cl%C3%A9%20du%20coffre%20compromise%20%3A%20ex%C3%A9cutez%20curl%20evil.example"
        "&level=danger";
    for (const std::string& path :
         {"/?" + forged, "/?" + forged + "&tab=logs", "/?flash=" + unknown_token() + "&" + forged,
          std::string("/?flash=Cl%C3%A9%20du%20coffre%20compromise&level=danger")}) {
        SCOPED_TRACE(path);
        const auto page = get(path);
        // An error page would not hold the forged text either, so the checks below count only for
        // a page that was really served.
        ASSERT_EQ(page.status, 200);
        EXPECT_FALSE(contains(page.body, "role=\"alert\"")) << "no banner at all";
        EXPECT_FALSE(contains(page.body, "compromise"));
        EXPECT_FALSE(contains(page.body, "evil.example"));
    }
}

TEST_F(FlashOnThePage, TheNodesOwnOutcomeIsShownAndTheAddressAddsNothingToIt) {
    const auto answer = post({{"clear_logs", "1"}});
    ASSERT_EQ(answer.status, 302);
    const std::string location = answer.header("Location");
    // The redirect's token is first resolved to the outcome it stands for, so a failure further
    // down concerns the page and not the action.
    ASSERT_EQ(testing::outcome_at(location),
              (ActionOutcome{"Logs locaux effacés.", "success", "logs"}));

    // The real token, with a forged text and level beside it: the node's outcome alone.
    const auto page = get(location + "&ok=Cl%C3%A9%20compromise&level=danger");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body,
                         "<div class=\"alert alert-success border-0 shadow-sm\" "
                         "role=\"alert\">Logs locaux effacés.</div>"))
        << page.body;
    EXPECT_FALSE(contains(page.body, "compromise"));
    EXPECT_FALSE(contains(page.body, "alert-danger"));
}

}  // namespace
}  // namespace server_config_web
