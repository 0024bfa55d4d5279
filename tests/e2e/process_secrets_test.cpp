// The real executables keep their secrets in the process: quarvix-server and quarvix-updater
// run with a core-file limit of 0 and marked not dumpable, and the browser the node opens at
// start gets none of the node's QUARVIX_ variables.
//
// Whether a process is dumpable shows from outside: another process of the same account may
// read the environment (where the tokens are) of a dumpable process through
// /proc/<pid>/environ, and is refused for one that is not. So the executables run here under
// an account other than root (nobody when the test runs as root, which could read anything),
// and a plain program started the same way shows that the check sees the difference.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/node_process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string read_text(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// A program started with exactly `environment`, as `uid`/`gid` when given, its output in
// `output`. Killed when destroyed while still running.
class Started {
  public:
    Started(const std::vector<std::string>& command, const std::vector<std::string>& environment,
            const fs::path& output, std::optional<std::pair<uid_t, gid_t>> account)
        : output_(output) {
        std::vector<char*> argv;
        for (const std::string& argument : command)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (account && (::setgroups(0, nullptr) != 0 || ::setgid(account->second) != 0 ||
                            ::setuid(account->first) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (status_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }
    std::optional<int> stop(int signal_number) {
        ::kill(pid_, signal_number);
        if (!e2e::wait_until([this] { return !running(); }, std::chrono::seconds(60)))
            return std::nullopt;
        return status_;
    }
    std::string output() const { return read_text(output_); }

  private:
    fs::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// What /proc tells about a running process, as seen from another process of `account` (this
// test's own when none is given).
struct ProcessFacts {
    uid_t real_uid = 0;
    bool environment_readable = false;  // /proc/<pid>/environ, by the same account
    std::string core_limit;             // "{soft} {hard}" of "Max core file size"
};

bool environment_readable_as(pid_t pid, std::optional<std::pair<uid_t, gid_t>> account) {
    const std::string environ_path = "/proc/" + std::to_string(pid) + "/environ";
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (account && (::setgroups(0, nullptr) != 0 || ::setgid(account->second) != 0 ||
                        ::setuid(account->first) != 0))
            ::_exit(2);
        const int fd = ::open(environ_path.c_str(), O_RDONLY);
        char byte = 0;
        ::_exit(fd >= 0 && ::read(fd, &byte, 1) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot switch accounts";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProcessFacts facts_of(pid_t pid, std::optional<std::pair<uid_t, gid_t>> account) {
    const fs::path folder = "/proc/" + std::to_string(pid);
    ProcessFacts facts;
    std::istringstream status(read_text(folder / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0)
            facts.real_uid = static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    facts.environment_readable = environment_readable_as(pid, account);
    std::istringstream limits(read_text(folder / "limits"));
    for (std::string line; std::getline(limits, line);) {
        const std::string name = "Max core file size";
        if (line.rfind(name, 0) == 0) {
            std::istringstream values(line.substr(name.size()));
            std::string soft;
            std::string hard;
            values >> soft >> hard;
            facts.core_limit = soft + " " + hard;
        }
    }
    return facts;
}

class ProcessSecrets : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvix-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* folder : {"install", "home", "tmp", "bin", "logs"})
            fs::create_directories(root_ / folder);
        fs::copy_file(QUARVIX_SERVER_BINARY, root_ / "install" / "quarvix-server");
#ifdef QUARVIX_UPDATER_BINARY
        fs::copy_file(QUARVIX_UPDATER_BINARY, root_ / "install" / "quarvix-updater");
#endif
        // The "browser": writes the environment it was started with.
        const fs::path written = root_ / "home" / "browser-environment";
        std::ofstream(root_ / "bin" / "xdg-open")
            << "#!/bin/sh\nenv > '" << written.string() << ".part'\nmv '" << written.string()
            << ".part' '" << written.string() << "'\n";
        fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);

        if (::geteuid() == 0) {
            account_ = std::make_pair(kNobody, kNogroup);
            ASSERT_EQ(::chown(root_.c_str(), kNobody, kNogroup), 0);
            for (const auto& entry : fs::recursive_directory_iterator(root_))
                ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNogroup), 0);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::vector<std::string> environment() const {
        return {"QUARVIX_API_URL=https://127.0.0.1:1",
                "QUARVIX_SERVER_BOOTSTRAP_TOKEN=jeton-amorce-e2e-41c7",
                "QUARVIX_SERVER_TOKEN=jeton-serveur-e2e-8d02",
                "HOME=" + (root_ / "home").string(),
                "TMPDIR=" + (root_ / "tmp").string(),
                "DISPLAY=:99",
                "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
                e2e::dashboard_port_setting()};
    }

    // The check below only means something when a process started the same way, without
    // hardening of its own, shows as dumpable.
    void expect_a_plain_program_shows_as_dumpable() {
        Started plain({"/bin/sleep", "30"}, environment(), root_ / "logs" / "sleep", account_);
        ASSERT_TRUE(e2e::wait_until(
            [&] {
                return read_text("/proc/" + std::to_string(plain.pid()) + "/cmdline")
                           .rfind("/bin/sleep", 0) == 0;
            },
            std::chrono::seconds(20)));
        const ProcessFacts facts = facts_of(plain.pid(), account_);
        EXPECT_NE(facts.real_uid, 0U);
        EXPECT_TRUE(facts.environment_readable);
    }

    static void expect_no_dumps(const ProcessFacts& facts) {
        EXPECT_NE(facts.real_uid, 0U);
        EXPECT_FALSE(facts.environment_readable) << "the process is dumpable";
        EXPECT_EQ(facts.core_limit, "0 0");
    }

    fs::path root_;
    std::optional<std::pair<uid_t, gid_t>> account_;
};

TEST_F(ProcessSecrets, TheNodeRunsWithoutDumpsAndOpensTheBrowserWithoutItsTokens) {
    expect_a_plain_program_shows_as_dumpable();

    Started node({(root_ / "install" / "quarvix-server").string()}, environment(),
                 root_ / "logs" / "node", account_);
    // The agent's first pass creates the default storage folder beside the executable, which
    // the node finds through /proc/self/exe: that still works once the process is marked.
    ASSERT_TRUE(e2e::wait_until(
        [&] { return fs::is_directory(root_ / "install" / "stockage") || !node.running(); },
        std::chrono::seconds(30)))
        << node.output();
    ASSERT_TRUE(node.running()) << node.output();
    expect_no_dumps(facts_of(node.pid(), account_));

    const fs::path browser_environment = root_ / "home" / "browser-environment";
    ASSERT_TRUE(
        e2e::wait_until([&] { return fs::exists(browser_environment); }, std::chrono::seconds(30)))
        << node.output();
    const std::string seen = read_text(browser_environment);
    EXPECT_NE(seen.find("DISPLAY=:99"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("QUARVIX_"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("jeton-"), std::string::npos) << seen;

    EXPECT_EQ(node.stop(SIGTERM), 0) << node.output();
}

#ifdef QUARVIX_UPDATER_BINARY
TEST_F(ProcessSecrets, TheUpdateHelperRunsWithoutDumps) {
    expect_a_plain_program_shows_as_dumpable();

    // The helper waits for its "node" (this test's process, which stays) before doing anything.
    Started helper(
        {(root_ / "install" / "quarvix-updater").string(), "apply", "--package",
         (root_ / "absent.zip").string(), "--version", "9.9.9", "--parent-pid",
         std::to_string(::getpid()), "--install-dir", (root_ / "absent-install").string()},
        environment(), root_ / "logs" / "helper", account_);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            return helper.output().find("Début d'application") != std::string::npos ||
                   !helper.running();
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(helper.running()) << helper.output();
    expect_no_dumps(facts_of(helper.pid(), account_));
}
#endif

}  // namespace
