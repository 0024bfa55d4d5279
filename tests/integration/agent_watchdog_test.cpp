// The agent's signs of life for the service manager's watchdog: one after every pass that
// ends, one as the bytes of a long transfer move (so a large blob keeps the watchdog fed), none
// while a pass hangs on a peer that sends nothing (so the watchdog restarts a hung node), and
// a last word when the loop is stopped on purpose. Each sign is tagged with what the simulator
// and the disk showed at that moment, so the verdicts rest on the order of events, not on time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_fixture.hpp"

namespace tunnel_client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPollPath = "/api/servers/tasks/next";

class AgentWatchdog : public AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        temp_dir_ = work_dir_ / "tmp";
        fs::create_directories(temp_dir_);
        ::setenv("TMPDIR", temp_dir_.c_str(), 1);
    }
    void TearDown() override {
        AgentFixture::TearDown();
        ::unsetenv("TMPDIR");
    }
    void customise_settings(Settings& values) override {
        values.TASK_POLL_IDLE_SECONDS = 0.02;
        values.TASK_POLL_BUSY_SECONDS = 0.02;
    }

    // A client whose signs of life are recorded, each with `tag()` taken at that moment.
    template <typename Tag>
    TunnelClient& watched_client(std::vector<Tag>& signs, std::function<Tag()> tag) {
        TunnelClient::Options options;
        options.now = clock_.as_function();
        options.request_timeout = 3s;
        options.jitter_seed = 7;
        options.service.alive = [this, &signs, tag] {
            Tag seen = tag();
            std::lock_guard<std::mutex> guard(signs_lock_);
            signs.push_back(seen);
        };
        options.service.stopped = [this] { ++stopped_; };
        client_ = std::make_unique<TunnelClient>(options);
        return *client_;
    }

    template <typename Tag>
    std::vector<Tag> copy_of(const std::vector<Tag>& signs) {
        std::lock_guard<std::mutex> guard(signs_lock_);
        return signs;
    }

    std::size_t vault_objects() const {
        const fs::path objects = work_dir_ / "stockage" / ".qvix-vault" / "objects";
        std::error_code error;
        std::size_t count = 0;
        for (auto it = fs::recursive_directory_iterator(objects, error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_regular_file(error)) {
                ++count;
            }
        }
        return count;
    }

    // Ends the agent thread when the test body ends (whichever way), before the records its
    // hooks write are gone. Declared after them.
    struct AgentJoiner {
        std::unique_ptr<TunnelClient>& client;
        ~AgentJoiner() { client.reset(); }
    };

    fs::path temp_dir_;
    std::mutex signs_lock_;
    std::atomic<int> stopped_{0};
};

// A large blob: while it streams in, before the vault holds it, the watchdog is fed.
TEST_F(AgentWatchdog, ALongTransferFeedsTheWatchdogWhileItsBytesMove) {
    struct Seen {
        bool blob_requested;
        std::size_t stored_objects;
    };
    std::vector<Seen> signs;
    const long long id =
        sim_->model().queue_task({{"type_operation", "stocker_blob"}, {"identifiant_blob", "gros"}},
                                 std::string(16 * 1024 * 1024, 'b'));
    const std::string blob_path = "/api/servers/tasks/" + std::to_string(id) + "/blob";
    const AgentJoiner joiner{client_};
    TunnelClient& client = watched_client<Seen>(signs, [&] {
        return Seen{!sim_->requests_to(blob_path).empty(), vault_objects()};
    });
    client.start();
    ASSERT_TRUE(eventually([&] { return sim_->model().completed_tasks().size() == 1; }))
        << "the blob was not stored";
    ASSERT_TRUE(eventually([&] {
        const auto seen = copy_of(signs);
        return !seen.empty() && seen.back().stored_objects == 1;
    })) << "the pass that stored it ended without a sign of life";
    client_.reset();

    bool fed_mid_transfer = false;
    for (const Seen& sign : copy_of(signs)) {
        fed_mid_transfer |= sign.blob_requested && sign.stored_objects == 0;
    }
    EXPECT_TRUE(fed_mid_transfer)
        << "no sign of life between the blob's request and its arrival in the vault";
}

// A pass stuck on a poll that never answers tells nothing until the request gives up; then the
// pass ends and the loop is alive again. Stopping the loop says so once.
TEST_F(AgentWatchdog, AStuckPassStarvesTheWatchdogUntilItEnds) {
    struct Seen {
        bool poll_sent;
        bool poll_failed;
    };
    std::vector<Seen> signs;
    const AgentJoiner joiner{client_};
    platform_sim::SimAnswer never;
    never.delay = std::chrono::minutes(5);  // cut short when the simulator stops
    sim_->script_always("GET", kPollPath, never);
    TunnelClient& client = watched_client<Seen>(signs, [&] {
        return Seen{!sim_->requests_to(kPollPath).empty(),
                    !client_->last_transport_error.get().empty()};
    });
    client.start();
    ASSERT_TRUE(eventually([&] {
        for (const Seen& sign : copy_of(signs)) {
            if (sign.poll_sent && sign.poll_failed) {
                return true;
            }
        }
        return false;
    })) << "the pass did not end once its poll gave up";

    std::size_t before_poll = 0;
    std::size_t while_hung = 0;
    for (const Seen& sign : copy_of(signs)) {
        while_hung += sign.poll_sent && !sign.poll_failed ? 1 : 0;
        before_poll += sign.poll_sent ? 0 : 1;
    }
    EXPECT_EQ(while_hung, 0u) << "signs of life while the pass hung on its poll";
    EXPECT_GE(before_poll, 1u) << "the profile and heartbeat answers moved bytes first";

    EXPECT_EQ(stopped_.load(), 0);
    client.stop();
    ASSERT_TRUE(eventually([&] { return stopped_.load() == 1; }));
    client_.reset();
    EXPECT_EQ(stopped_.load(), 1);
}

}  // namespace
}  // namespace tunnel_client::testing
