// The real quarvix-server executable: start-up failures and the install directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Finished {
    int exit_status = -1;
    std::string output;  // standard output and error together
};

// Runs `program` with exactly `environment`, waits at most 20 s; when `until` exists first,
// the process is asked to stop with SIGTERM.
Finished run(const fs::path& program, const std::vector<std::string>& environment,
             const fs::path& until = {}) {
    fs::path output_file = fs::temp_directory_path() / ("qvix-e2e-" + std::to_string(getpid()));
    pid_t child = fork();
    if (child == 0) {
        FILE* out = std::fopen(output_file.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        std::vector<char*> env;
        for (const auto& entry : environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        execve(program.c_str(), argv, env.data());
        _exit(127);
    }
    Finished result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool signalled = false;
    while (waitpid(child, &status, WNOHANG) == 0) {
        bool reached = !until.empty() && fs::exists(until);
        if (!signalled && (reached || std::chrono::steady_clock::now() > deadline)) {
            kill(child, SIGTERM);
            signalled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream text;
    text << std::ifstream(output_file).rdbuf();
    result.output = text.str();
    fs::remove(output_file);
    return result;
}

class ServerBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvix-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(ServerBinary, MalformedNumberStopsStartUpNamingTheVariable) {
    for (std::string setting :
         {"QUARVIX_HEARTBEAT_INTERVAL=douze", "QUARVIX_HEARTBEAT_JITTER_RATIO=nan"}) {
        Finished finished =
            run(QUARVIX_SERVER_BINARY, {setting, "QUARVIX_API_URL=https://127.0.0.1:1"});
        EXPECT_EQ(finished.exit_status, 2) << finished.output;
        std::string name = setting.substr(0, setting.find('='));
        std::string value = setting.substr(setting.find('=') + 1);
        EXPECT_NE(finished.output.find(name), std::string::npos) << finished.output;
        EXPECT_NE(finished.output.find(value), std::string::npos) << finished.output;
    }
}

TEST_F(ServerBinary, InstallDirectoryIsTheLinkTargets) {
    fs::create_directories(root_ / "install");
    fs::create_directories(root_ / "elsewhere");
    fs::copy_file(QUARVIX_SERVER_BINARY, root_ / "install" / "quarvix-server");
    fs::create_symlink(root_ / "install" / "quarvix-server",
                       root_ / "elsewhere" / "quarvix-server");

    // The default storage directory is "stockage" in the install directory; the agent creates
    // it at its first pass, whether or not the platform answers.
    Finished finished = run(root_ / "elsewhere" / "quarvix-server",
                            {"QUARVIX_API_URL=https://127.0.0.1:1",
                             "QUARVIX_SERVER_BOOTSTRAP_TOKEN=t", "HOME=" + root_.string()},
                            root_ / "install" / "stockage");
    EXPECT_EQ(finished.exit_status, 0) << finished.output;
    EXPECT_TRUE(fs::is_directory(root_ / "install" / "stockage")) << finished.output;
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "stockage"));
    EXPECT_EQ(fs::status(root_ / "install" / "stockage").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

}  // namespace
