// The service manager's notifications: what each message says and where it goes (a socket
// path or an abstract name), how the watchdog variables are read and handed on, the barrier,
// and the pace at which a busy loop feeds the watchdog.
#include "support/service_notify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/notification_socket.hpp"
#include "support/crypto.hpp"
#include "support/tls_test_server.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_support::Notification;
using test_support::NotificationSocket;

constexpr auto kWait = 10s;

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

std::string own_pid() {
    return std::to_string(::getpid());
}

TEST(ServiceNotifier, EachMessageReachesASocketPathOrAnAbstractName) {
    http_test::TempDir dir;
    const std::string abstract = "@qvix-notify-test-" + crypto::random_hex(8);
    for (const std::string& address : {(dir.path() / "notify").string(), abstract}) {
        NotificationSocket manager(address);
        const ServiceNotifier notifier(address, 600s);
        ASSERT_TRUE(notifier.enabled()) << address;

        ASSERT_TRUE(notifier.ready());
        ASSERT_TRUE(notifier.hand_over_to(4242));
        ASSERT_TRUE(notifier.keep_alive());
        ASSERT_TRUE(notifier.stop_watchdog());
        ASSERT_TRUE(notifier.notify("STATUS=En service"));
        std::vector<std::string> texts;
        while (const std::optional<Notification> received = manager.receive(kWait)) {
            EXPECT_EQ(received->sender_pid, ::getpid());
            texts.push_back(received->text);
            if (texts.size() == 5) {
                break;
            }
        }
        EXPECT_EQ(texts,
                  (std::vector<std::string>{"READY=1\nMAINPID=" + own_pid(), "MAINPID=4242",
                                            "WATCHDOG=1", "WATCHDOG_USEC=0", "STATUS=En service"}))
            << address;
        // No process 0 or below to hand the service to: nothing is sent.
        EXPECT_FALSE(notifier.hand_over_to(0));
        EXPECT_FALSE(manager.receive(0ms).has_value());
    }
}

TEST(ServiceNotifier, OutsideAServiceManagerNothingIsSentAndNothingFails) {
    http_test::TempDir dir;
    for (const std::string& address :
         {std::string(), std::string("relative/notify"), std::string("@"),
          std::string("vsock:2:1234"), std::string(200, '/')}) {
        const ServiceNotifier notifier(address, 600s);
        if (address.size() < 100) {
            EXPECT_FALSE(notifier.enabled()) << address;
            EXPECT_FALSE(notifier.watchdog_interval().has_value()) << address;
        }
        EXPECT_FALSE(notifier.ready()) << address;
        EXPECT_FALSE(notifier.keep_alive()) << address;
        EXPECT_FALSE(notifier.wait_until_received(10ms)) << address;
    }
    // A manager that is gone: the send fails, quietly.
    const ServiceNotifier orphan((dir.path() / "nobody-listens").string());
    EXPECT_TRUE(orphan.enabled());
    EXPECT_FALSE(orphan.ready());
    EXPECT_FALSE(orphan.wait_until_received(10ms));
}

TEST(ServiceNotifier, BarrierReturnsOnceTheManagerHasReadEverythingSentBefore) {
    http_test::TempDir dir;
    NotificationSocket manager((dir.path() / "notify").string());
    const ServiceNotifier notifier(manager.address());

    // Nobody reads: the wait gives up.
    ASSERT_TRUE(notifier.hand_over_to(77));
    EXPECT_FALSE(notifier.wait_until_received(200ms));
    ASSERT_EQ(manager.receive(kWait)->text, "MAINPID=77");
    const std::optional<Notification> unread = manager.receive(kWait);
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(unread->text, "BARRIER=1");
    EXPECT_EQ(unread->passed_descriptors, 1);

    // The manager reads (and closes the descriptor): the wait ends, well before its limit.
    ASSERT_TRUE(notifier.hand_over_to(78));
    std::vector<Notification> read;
    std::thread reader([&] {
        while (read.size() < 2) {
            if (std::optional<Notification> received = manager.receive(kWait)) {
                read.push_back(*received);
            } else {
                return;
            }
        }
    });
    EXPECT_TRUE(notifier.wait_until_received(60s));
    reader.join();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].text, "MAINPID=78");
    EXPECT_EQ(read[1].text, "BARRIER=1");
}

TEST(ServiceNotifier, WatchdogBelongsToTheProcessItNamesOrToAnyWhenItNamesNone) {
    const long long self = ::getpid();
    struct Case {
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        std::optional<std::chrono::microseconds> expected;
    };
    const std::vector<Case> cases = {
        {"600000000", std::nullopt, 600s},
        {"600000000", std::to_string(self), 600s},
        {"600000000", std::to_string(self + 1), std::nullopt},  // meant for another process
        {"600000000", "abc", std::nullopt},
        {"1", std::nullopt, 1us},
        {"0", std::nullopt, std::nullopt},
        {"-5", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5s", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {std::nullopt, std::to_string(self), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(watchdog_for_process(c.usec, c.pid, self), c.expected)
            << c.usec.value_or("(unset)") << " / " << c.pid.value_or("(unset)");
    }
}

TEST(ServiceNotifier, TakingTheWatchdogHandsItOnToTheProcessesStartedAfterwards) {
    http_test::TempDir dir;
    const std::string socket = (dir.path() / "notify").string();
    ScopedVariable notify("NOTIFY_SOCKET", socket);
    ScopedVariable usec("WATCHDOG_USEC", "600000000");
    {
        // Another process's watchdog: not ours, and left for it.
        ScopedVariable pid("WATCHDOG_PID", "1");
        const ServiceNotifier notifier = ServiceNotifier::take_from_environment();
        EXPECT_TRUE(notifier.enabled());
        EXPECT_FALSE(notifier.watchdog_interval().has_value());
        EXPECT_STREQ(::getenv("WATCHDOG_PID"), "1");
    }
    {
        // Ours: read, then removed, so that what we start finds a watchdog naming no process.
        ScopedVariable pid("WATCHDOG_PID", own_pid());
        const ServiceNotifier peek = ServiceNotifier::from_environment();
        EXPECT_EQ(peek.watchdog_interval(), std::chrono::microseconds(600s));
        EXPECT_STREQ(::getenv("WATCHDOG_PID"), own_pid().c_str());

        const ServiceNotifier notifier = ServiceNotifier::take_from_environment();
        EXPECT_EQ(notifier.watchdog_interval(), std::chrono::microseconds(600s));
        EXPECT_EQ(::getenv("WATCHDOG_PID"), nullptr);
        EXPECT_EQ(ServiceNotifier::from_environment().watchdog_interval(),
                  std::chrono::microseconds(600s))
            << "a process started now takes the watchdog as its own";
    }
    {
        // No socket: no manager to feed, whatever the watchdog variables say.
        ScopedVariable no_socket("NOTIFY_SOCKET", std::nullopt);
        const ServiceNotifier notifier = ServiceNotifier::from_environment();
        EXPECT_FALSE(notifier.enabled());
        EXPECT_FALSE(notifier.watchdog_interval().has_value());
    }
}

TEST(WatchdogFeeder, SendsAtMostOnceAGapWhateverThePaceOfItsFeeds) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point now{};
    int sent = 0;
    WatchdogFeeder feeder([&] { ++sent; }, 5s, [&] { return now; });

    feeder.feed();  // the first feed goes out at once
    EXPECT_EQ(sent, 1);
    for (int piece = 0; piece < 1000; ++piece) {  // a transfer reporting every piece
        now += 4ms;
        feeder.feed();
    }
    EXPECT_EQ(sent, 1) << "4 s of progress, within one gap";
    now += 1s;
    feeder.feed();
    EXPECT_EQ(sent, 2);
    now += 60s;  // a pass that waited long, then ends
    feeder.feed();
    EXPECT_EQ(sent, 3);

    EXPECT_EQ(keep_alive_gap(std::chrono::minutes(10)), 5s);
    EXPECT_EQ(keep_alive_gap(8s), 2s);
}

}  // namespace
}  // namespace support
