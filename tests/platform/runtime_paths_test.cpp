// The install directory and executable names, on the system the tests run on.
#include "runtime_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace runtime_paths {
namespace {

namespace fs = std::filesystem;

TEST(RuntimePaths, ExecutableNamesCarryTheSystemsSuffix) {
#ifdef _WIN32
    EXPECT_EQ(executable_suffix(), ".exe");
    EXPECT_EQ(app_executable_name(), "quarvix-server.exe");
    EXPECT_EQ(updater_executable_name(), "quarvix-updater.exe");
#else
    EXPECT_EQ(executable_suffix(), "");
    EXPECT_EQ(app_executable_name(), "quarvix-server");
    EXPECT_EQ(updater_executable_name(), "quarvix-updater");
#endif
}

// The running test executable stands in for the node: its own folder is the install directory.
TEST(RuntimePaths, InstallDirectoryIsTheRunningExecutablesFolder) {
    const fs::path executable = current_executable_path();
    EXPECT_TRUE(executable.is_absolute()) << executable;
    EXPECT_TRUE(fs::is_regular_file(executable)) << executable;
    EXPECT_EQ(executable.filename().string(), "quarvix_platform_tests" + executable_suffix());
    EXPECT_EQ(fs::canonical(executable), executable);
    EXPECT_EQ(runtime_base_dir(), executable.parent_path());
    EXPECT_TRUE(is_frozen_runtime());
}

}  // namespace
}  // namespace runtime_paths
