// The real quarvix-server executable: start-up failures and the install directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/node_process.hpp"

namespace {

namespace fs = std::filesystem;

struct Finished {
    int exit_status = -1;
    std::string output;  // standard output and error together
};

// Runs `program` with `environment` (NodeProcess), waits at most 20 s; when `until` exists first,
// the process is asked to stop with SIGTERM.
Finished run(const fs::path& program, const std::vector<std::string>& environment,
             const fs::path& until = {}) {
    const fs::path output_file =
        fs::temp_directory_path() / ("qvix-e2e-" + std::to_string(getpid()));
    Finished result;
    {
        e2e::NodeProcess process(program, environment, output_file);
        e2e::wait_until([&] { return !process.running() || (!until.empty() && fs::exists(until)); },
                        std::chrono::seconds(20));
        if (process.running())
            process.signal(SIGTERM);
        result.exit_status = process.wait_for_exit(std::chrono::seconds(60)).value_or(-1);
        result.output = process.output();
    }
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
         {"QUARVIX_HEARTBEAT_INTERVAL=douze", "QUARVIX_HEARTBEAT_JITTER_RATIO=nan",
          "QUARVIX_DASHBOARD_PORT=70000"}) {
        Finished finished =
            run(QUARVIX_SERVER_BINARY, {setting, "QUARVIX_API_URL=https://127.0.0.1:1"});
        EXPECT_EQ(finished.exit_status, 2) << finished.output;
        std::string name = setting.substr(0, setting.find('='));
        std::string value = setting.substr(setting.find('=') + 1);
        EXPECT_NE(finished.output.find(name), std::string::npos) << finished.output;
        EXPECT_NE(finished.output.find(value), std::string::npos) << finished.output;
    }
}

// A notification channel set wrongly stops start-up the same way, naming the variable but
// never the secret it carries.
TEST_F(ServerBinary, AMisconfiguredNotificationChannelStopsStartUpWithoutShowingItsSecret) {
    const std::vector<std::vector<std::string>> cases{
        {"QUARVIX_NOTIFY_WEBHOOK_URL=http://hooks.example.invalid/x?key=tk-S3CRET"},
        {"QUARVIX_NOTIFY_SMTP_URL=smtps://mail.example.invalid", "QUARVIX_NOTIFY_SMTP_USER=noeud",
         "QUARVIX_NOTIFY_SMTP_PASSWORD=tk-S3CRET", "QUARVIX_NOTIFY_EMAIL_FROM=noeud@example.invalid",
         "QUARVIX_NOTIFY_EMAIL_TO=personne"}};
    const std::vector<std::string> named{"QUARVIX_NOTIFY_WEBHOOK_URL", "QUARVIX_NOTIFY_EMAIL_TO"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto environment = cases[i];
        environment.push_back("QUARVIX_API_URL=https://127.0.0.1:1");
        Finished finished = run(QUARVIX_SERVER_BINARY, environment);
        EXPECT_EQ(finished.exit_status, 2) << finished.output;
        EXPECT_NE(finished.output.find(named[i]), std::string::npos) << finished.output;
        EXPECT_EQ(finished.output.find("S3CRET"), std::string::npos) << finished.output;
    }
}

// `--version` answers at once and starts nothing: the Debian package's scripts rely on its line,
// which they read from the executable's bytes.
TEST_F(ServerBinary, VersionOptionPrintsTheVersionAndStartsNothing) {
    fs::create_directories(root_ / "install");
    fs::copy_file(QUARVIX_SERVER_BINARY, root_ / "install" / "quarvix-server");
    const fs::path output_file = root_ / "output";
    int exit_status = -1;
    {
        e2e::NodeProcess process(root_ / "install" / "quarvix-server", {"--version"},
                                 {"HOME=" + root_.string()}, output_file);
        exit_status = process.wait_for_exit(std::chrono::seconds(20)).value_or(-1);
    }
    std::ifstream in(output_file);
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(exit_status, 0) << output;
    EXPECT_EQ(output, "quarvix-server version " QUARVIX_SOFTWARE_VERSION "\n");
    // No storage directory, no update folder: only the executable and its output.
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        entries.push_back(entry.path().lexically_relative(root_).string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"install", "install/quarvix-server", "output"}));
    // The same line stands whole in the executable, where the package's scripts read it.
    std::ifstream binary(QUARVIX_SERVER_BINARY, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(binary)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find(std::string("quarvix-server version " QUARVIX_SOFTWARE_VERSION) + '\0'),
              std::string::npos);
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
