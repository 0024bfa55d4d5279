// Detached starts and bounded runs, with this test executable as the started program: the
// parent runs it again with a filter naming one of the Child cases below, which do their work
// only when QVIX_CHILD_MARKER names a file (they skip in an ordinary run).
#include "updater/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/file_bytes.hpp"
#include "common/portable.hpp"
#include "runtime_paths.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarkerVariable = "QVIX_CHILD_MARKER";

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::vector<std::string> child_command(const std::string& child_case) {
    return {runtime_paths::current_executable_path().string(), "--gtest_filter=Child." + child_case,
            "--gtest_brief=1"};
}

// Writes the folder it runs in and its own process id, through a rename so that the parent
// never reads half of it.
TEST(Child, RecordsWhereItRuns) {
    const char* marker = std::getenv(kMarkerVariable);
    if (marker == nullptr) {
        GTEST_SKIP() << "started only by the process tests";
    }
    const fs::path target(marker);
    test_support::write_bytes(
        target.string() + ".tmp",
        fs::current_path().string() + "\n" + std::to_string(current_process_id()) + "\n");
    fs::rename(target.string() + ".tmp", target);
}

TEST(Child, StaysUntilStopped) {
    if (std::getenv(kMarkerVariable) == nullptr) {
        GTEST_SKIP() << "started only by the process tests";
    }
    test_support::write_bytes(std::getenv(kMarkerVariable), "started\n");
    std::this_thread::sleep_for(std::chrono::minutes(5));
}

TEST(ProcessStart, DetachedStartRunsInTheGivenFolderAndEnds) {
    test_support::TemporaryFolder folder;
    const fs::path work = folder / "travail";
    fs::create_directory(work);
    const fs::path marker = folder / "marker";
    test_support::ScopedEnvironment child_marker(kMarkerVariable, marker.string());

    const long long pid = _spawn_detached(child_command("RecordsWhereItRuns"), work);
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(60)));
    const std::string record = test_support::read_bytes(marker);
    EXPECT_EQ(fs::path(record.substr(0, record.find('\n'))), fs::canonical(work)) << record;
    EXPECT_EQ(record.substr(record.find('\n') + 1), std::to_string(pid) + "\n");
    // Nobody waits for it, and it disappears once it has ended.
    EXPECT_TRUE(wait_until([&] { return !process_exists(pid); }, std::chrono::seconds(60)));
}

TEST(ProcessStart, AProgramThatCannotStartIsASystemError) {
    test_support::TemporaryFolder folder;
    EXPECT_THROW(_spawn_detached({(folder / "absent.exe").string()}, folder.path()),
                 std::system_error);
    EXPECT_THROW(_spawn_detached({}, folder.path()), std::system_error);
}

TEST(ProcessStart, ProcessExistence) {
    EXPECT_TRUE(process_exists(current_process_id()));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-4));
}

TEST(ProcessStart, TimeLimitedRunEndsByItselfOrIsStopped) {
    test_support::TemporaryFolder folder;
    const fs::path marker = folder / "marker";
    test_support::ScopedEnvironment child_marker(kMarkerVariable, marker.string());
    EXPECT_TRUE(run_with_time_limit(child_command("RecordsWhereItRuns"), folder.path(),
                                    std::chrono::seconds(120)));
    EXPECT_TRUE(fs::exists(marker));

    // A program that would run for minutes is stopped at the limit.
    fs::remove(marker);
    EXPECT_FALSE(run_with_time_limit(child_command("StaysUntilStopped"), folder.path(),
                                     std::chrono::seconds(20)));
    EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace updater
