// The container's init follows the service's main process as the node's service manager does:
// run under it, a stand-in for the node and its update helper (a Python script that does what
// its arguments say: exit, hand the service over to a detached child, say it is ready, catch
// stop signals) shows that the exit status of the main process is the container's, that a
// hand-over (and two in a row, as node -> helper -> node) is followed and its barrier answered,
// that stop signals reach the main process, a main process named after the stop included, and
// that a main process that is not the init's own child is refused.
//
// The supervisor runs in a child process of the test (it blocks signals and adopts orphans);
// every wait on it is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "container_init/main_process_supervisor.hpp"
#include "release/debian_shell.hpp"
#include "updater/update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using update_test::ScratchDir;
using update_test::wait_until;

constexpr auto kLimit = std::chrono::seconds(30);

// The stand-in. Arguments, in order: "exit:N", "kill-self:SIGNAL", "sleep:SECONDS",
// "notify:TEXT" (\n for a line break), "ready" (READY=1 with its own pid, and the file
// "ready-{pid}"), "trap:N" (a stop signal ends it with status N, after writing "stopped-{pid}"
// with the signal's number), "ignore-stops", "wait-for:NAME" (until that file exists),
// "note:NAME" (writes that file), "wait" (until a signal, 30 s at most, then status 99), and "hand-over K ARGS..." (starts
// itself detached with the next K arguments, names it MAINPID, waits for the barrier and
// writes "barrier-{pid}" with "ok" or "late"). Files go to $FAKE_RECORD_DIR.
constexpr const char* kStandIn = R"py(#!/usr/bin/python3
import array, os, select, signal, socket, sys, time
record = os.environ["FAKE_RECORD_DIR"]
def note(name, text=""):
    with open(os.path.join(record, name + ".tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(record, name + ".tmp"), os.path.join(record, name))
def notify(text, fds=()):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    passed = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds).tobytes())] if fds else []
    s.sendmsg([text.encode()], passed, 0, os.environ["NOTIFY_SOCKET"])
def detached(args):
    r, w = os.pipe()
    if os.fork() == 0:
        os.setsid()
        pid = os.fork()
        if pid:
            os.write(w, str(pid).encode()); os._exit(0)
        os.execv(sys.argv[0], [sys.argv[0]] + args)
    os.wait()
    return int(os.read(r, 32))
args = sys.argv[1:]
while args:
    a = args.pop(0)
    if a.startswith("exit:"):
        sys.exit(int(a[5:]))
    elif a.startswith("kill-self:"):
        os.kill(os.getpid(), int(a[10:])); time.sleep(5)
    elif a.startswith("sleep:"):
        time.sleep(float(a[6:]))
    elif a.startswith("notify:"):
        notify(a[7:].replace("\\n", "\n"))
    elif a == "ready":
        notify("READY=1\nMAINPID=%d" % os.getpid()); note("ready-%d" % os.getpid())
    elif a.startswith("trap:"):
        status = int(a[5:])
        def stopped(number, frame, status=status):
            note("stopped-%d" % os.getpid(), str(number)); os._exit(status)
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(s, stopped)
    elif a == "ignore-stops":
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(s, signal.SIG_IGN)
    elif a.startswith("note:"):
        note(a[5:])
    elif a.startswith("wait-for:"):
        while not os.path.exists(os.path.join(record, a[9:])):
            time.sleep(0.02)
    elif a == "wait":
        time.sleep(30); sys.exit(99)
    elif a == "hand-over":
        count = int(args.pop(0)); child, args = args[:count], args[count:]
        pid = detached(child)
        notify("MAINPID=%d" % pid)
        r, w = os.pipe()
        notify("BARRIER=1", [w]); os.close(w)
        ready, _, _ = select.select([r], [], [], 5)
        note("barrier-%d" % os.getpid(), "ok" if ready else "late")
    else:
        sys.exit(98)
)py";

class Supervised : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/python3")) {
            GTEST_SKIP() << "the stand-in programs need /usr/bin/python3";
        }
        fs::create_directories(records());
        update_test::put(scratch_ / "stand-in", kStandIn, 0755);
    }
    void TearDown() override {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
    }

    fs::path records() const { return scratch_ / "records"; }

    // Starts the supervisor in a child process, running the stand-in with `arguments`.
    void start(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {(scratch_ / "stand-in").string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ::setenv("FAKE_RECORD_DIR", records().c_str(), 1);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int status = 200;
            try {
                container_init::MainProcessSupervisor supervisor(scratch_.path());
                status = supervisor.run(command, scratch_.path());
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
            }
            std::fflush(nullptr);
            ::_exit(status);
        }
    }

    // The supervisor's own exit status: what the container would end with.
    std::optional<int> container_status() {
        int status = 0;
        if (!status_ && wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                   kLimit)) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }

    std::vector<std::string> recorded(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(records())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.find(".tmp") == std::string::npos) {
                found.push_back(release_test::file_text(entry.path()));
            }
        }
        return found;
    }

    ScratchDir scratch_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct EndCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
};

class SupervisedEnd : public Supervised, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SupervisedEnd, TheContainerEndsWithTheStatusOfTheLastMainProcess) {
    start(GetParam().arguments);
    EXPECT_EQ(container_status(), GetParam().status);
    for (const std::string& barrier : recorded("barrier-")) {
        EXPECT_EQ(barrier, "ok") << "a hand-over waited for its barrier in vain";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupervisedEnd,
    ::testing::Values(
        EndCase{"exit_status", {"ready", "exit:7"}, 7},
        EndCase{"killed_by_a_signal", {"kill-self:9"}, 128 + 9},
        // node -> helper: the node ends with 0, the helper's status is the container's. The
        // helper outlives the node's wait for its barrier, which the init alone can answer.
        EndCase{"one_hand_over",
                {"ready", "hand-over", "2", "wait-for:node-done", "exit:5", "note:node-done",
                 "exit:0"},
                5},
        // node -> helper -> node, as an automatic update goes.
        EndCase{"two_hand_overs",
                {"ready", "hand-over", "5", "hand-over", "2", "ready", "exit:6", "exit:0", "exit:0"},
                6},
        // A process that is not the init's child is never waited for: pid 1 of the machine.
        EndCase{"stranger_refused", {"notify:MAINPID=1", "sleep:0.3", "exit:4"}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

class SupervisedStop : public Supervised, public ::testing::WithParamInterface<int> {};

TEST_P(SupervisedStop, AStopSignalReachesTheMainProcess) {
    start({"trap:0", "ready", "wait"});
    ASSERT_TRUE(wait_until([&] { return !recorded("ready-").empty(); }, kLimit));
    ::kill(pid_, GetParam());
    EXPECT_EQ(container_status(), 0);
    EXPECT_EQ(recorded("stopped-"), std::vector<std::string>{std::to_string(GetParam())});
}

INSTANTIATE_TEST_SUITE_P(Signals, SupervisedStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A stop asked for while the helper is the main process (here one that outlives it) also ends
// the node it then starts, once that node says it is ready.
TEST_F(Supervised, AStopDuringAHandOverEndsTheNextMainProcess) {
    start({"ready", "hand-over", "8", "ignore-stops", "note:helper-waits", "wait-for:go",
           "hand-over", "3", "trap:3", "ready", "wait", "exit:0"});
    ASSERT_TRUE(wait_until(
        [&] { return recorded("barrier-").size() == 1 && !recorded("helper-waits").empty(); },
        kLimit));
    ::kill(pid_, SIGTERM);
    update_test::put(records() / "go", "");
    EXPECT_EQ(container_status(), 3);
    EXPECT_EQ(recorded("stopped-"), std::vector<std::string>{std::to_string(SIGTERM)});
}

TEST(SupervisorNotifications, TheMainPidAndReadinessAreReadFromTheirLinesOnly) {
    using container_init::parse_notification;
    EXPECT_EQ(parse_notification("READY=1\nMAINPID=42").main_pid, 42);
    EXPECT_TRUE(parse_notification("READY=1\nMAINPID=42").ready);
    EXPECT_EQ(parse_notification("MAINPID=42x").main_pid, std::nullopt);
    EXPECT_EQ(parse_notification("MAINPID=-3").main_pid, std::nullopt);
    EXPECT_EQ(parse_notification("XMAINPID=42").main_pid, std::nullopt);
    EXPECT_FALSE(parse_notification("READY=10").ready);
    EXPECT_FALSE(parse_notification("WATCHDOG=1").ready);
}

}  // namespace
