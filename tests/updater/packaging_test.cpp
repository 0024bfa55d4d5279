// The project's own release package: built with CPack from this build, named for this
// platform, laid out as the update expects, and applied by the real helper.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "build_version.hpp"
#include "support/crypto.hpp"
#include "update_fixtures.hpp"
#include "updater/platform_descriptor.hpp"

#ifdef QUARVIX_UPDATER_BINARY

namespace update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build tree holds the executables in src/ and the packaging configuration at its top.
fs::path build_dir() {
    return fs::path(QUARVIX_SERVER_BINARY).parent_path().parent_path();
}

fs::path program_on_path(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

TEST(ReleasePackage, IsTheUpdatePackageOfThisPlatformAndTheHelperAppliesIt) {
    ScratchDir scratch;
    const fs::path config = build_dir() / "CPackConfig.cmake";
    ASSERT_TRUE(fs::exists(config)) << config;
    const fs::path cpack = program_on_path("cpack");
    ASSERT_FALSE(cpack.empty()) << "cpack is not on the PATH";

    ChildProgram packaging(
        {cpack.string(), "--config", config.string(), "-B", (scratch / "out").string()},
        program_environment(scratch.path()), scratch.path());
    ASSERT_EQ(packaging.wait_for_exit(300s), 0) << packaging.output() << packaging.errors();

    const std::string name = "serveur-stockage-" + std::string(build_version::SOFTWARE_VERSION) +
                             "-" + updater::current_platform_descriptor().key + ".zip";
    const fs::path package = scratch / "out" / name;
    ASSERT_TRUE(fs::exists(package)) << packaging.output();

    // Both executables and the CA bundle, at the archive's top level.
    int error = 0;
    zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    std::set<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        names.insert(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
    }
    zip_discard(archive);
    names.erase("data/");
    EXPECT_EQ(names,
              (std::set<std::string>{"quarvix-server", "quarvix-updater", "data/ca-bundle.pem"}));

    // Applied over an older install, it brings exactly what was built.
    const fs::path install = scratch / "install";
    fs::create_directories(install / "data");
    write_bytes(install / "quarvix-server", "old node");
    write_bytes(install / "quarvix-updater", "old helper");
    write_bytes(install / "data" / "ca-bundle.pem", "old ca");
    const fs::path restarted = scratch / "restarted";
    const fs::path probe = scratch / "restart-probe";
    write_recording_script(probe, restarted, "restarted");

    ChildProgram helper(
        {QUARVIX_UPDATER_BINARY, "apply", "--package", package.string(), "--version",
         std::string(build_version::SOFTWARE_VERSION), "--parent-pid", "0", "--restart-executable",
         probe.string(), "--install-dir", install.string()},
        program_environment(scratch / "out"), scratch.path());
    ASSERT_EQ(helper.wait_for_exit(120s), 0) << helper.output();

    for (const char* file : {"quarvix-server", "quarvix-updater"}) {
        EXPECT_EQ(fs::status(install / file).permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec)
            << file;
    }
    // The packaged executables are stripped copies: they run, and they are not the old files.
    ChildProgram packaged_helper({(install / "quarvix-updater").string()},
                                 program_environment(scratch.path()), scratch.path());
    EXPECT_EQ(packaged_helper.wait_for_exit(60s), 2);  // a command line without "apply"
    EXPECT_NE(read_bytes(install / "quarvix-server"), "old node");
    EXPECT_EQ(read_bytes(install / "data" / "ca-bundle.pem"),
              read_bytes(fs::path(QUARVIX_SERVER_BINARY).parent_path() / "data" / "ca-bundle.pem"));
    EXPECT_TRUE(wait_until([&] { return fs::exists(restarted); }));
}

}  // namespace
}  // namespace update_test

#endif  // QUARVIX_UPDATER_BINARY
