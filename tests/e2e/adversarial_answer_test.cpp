// The real quarvix-server against a platform whose answers are built to be slow to read: close
// to the 16 MiB the node accepts, made of `[{},{},...]`, of an object with a million members,
// or of brackets nested far past what the node reads. The profile read by every page view, the
// heartbeat and the task polls get them. The dashboard keeps answering while the node reads
// them, the heartbeat failure is journalled, and the task queued behind them is done.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/fault_stage.hpp"

namespace {

using e2e::answer;

// Just under the largest answer the node reads.
constexpr std::size_t kBodyBytes = 16 * 1024 * 1024 - 64 * 1024;

std::string empty_objects() {
    std::string text = "[{}";
    text.reserve(kBodyBytes);
    while (text.size() + 4 < kBodyBytes)
        text += ",{}";
    return text + "]";
}

// A top-level object: the task poll reads it as an answer without a task.
std::string many_members() {
    std::string text = "{";
    text.reserve(kBodyBytes);
    for (std::size_t i = 0; text.size() + 32 < kBodyBytes; ++i)
        text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
    return text + "}";
}

std::string deep_brackets() {
    return std::string(kBodyBytes / 2, '[') + std::string(kBodyBytes / 2, ']');
}

class AdversarialAnswers : public e2e::FaultStage {};

TEST_F(AdversarialAnswers, NeitherFreezeTheDashboardNorStopTheNextTask) {
    const std::string empties = empty_objects();
    // Every profile read fails, so each page view reads the profile again, in a dashboard
    // worker.
    sim_->script_always("GET", "/api/servers/profile", answer(200, "application/json", empties));
    sim_->script("POST", "/api/servers/heartbeat", answer(200, "application/json", empties));
    for (const std::string& body : {empties, many_members(), deep_brackets()})
        sim_->script("GET", "/api/servers/tasks/next", answer(200, "application/json", body));
    const long long id = queue_store("après-réponses-hostiles", 64 * 1024);

    start_node();
    ASSERT_TRUE(wait_until([&] { return dashboard("/").first == 200; }));
    // Further pages are drawn while the agent reads the same kind of answers. Each view waits
    // for its own profile read: well under a second in an optimised build, several seconds in
    // a sanitized one on a busy machine. A parse that grew with the square of the answer
    // would take hours, so a minute tells the two apart on any build.
    for (int view = 0; view < 3; ++view) {
        SCOPED_TRACE(view);
        EXPECT_EQ(dashboard("/", std::chrono::seconds(60)).first, 200);
    }
    ASSERT_TRUE(journal_shows("Heartbeat en échec"));
    ASSERT_TRUE(wait_until([&] { return task_finished(id); }));
    bool completed = false;
    for (const support::Json& done : sim_->model().completed_tasks())
        completed = completed || done["task"]["id"] == id;
    EXPECT_TRUE(completed) << "the task queued behind the hostile answers failed";
    // The three hostile polls came before the one that handed out the task.
    EXPECT_GE(sim_->requests_to("/api/servers/tasks/next").size(), 4u);
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

}  // namespace
