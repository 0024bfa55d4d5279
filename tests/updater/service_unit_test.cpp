// The systemd unit that the README installs (packaging/quarvix-server.service), read by
// systemd's own checker where it is installed: every line must be one that systemd knows and
// accepts, or the node would run without the supervision the unit is meant to give it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "update_fixtures.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstalledNode = "ExecStart=/opt/quarvix/quarvix-server";

// The unit in the source tree. This file's name is relative to the build tree, where the
// compiler ran, unless it is absolute; the build tree holds the executables in src/.
fs::path unit_file() {
    const fs::path build_dir = fs::path(QUARVIX_SERVER_BINARY).parent_path().parent_path();
    const fs::path source_dir = (build_dir / __FILE__).parent_path().parent_path().parent_path();
    return source_dir / "packaging" / "quarvix-server.service";
}

fs::path systemd_analyze() {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const fs::path candidate = fs::path(folder) / "systemd-analyze";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

TEST(ServiceUnit, SystemdReadsEveryLineWithoutAComplaint) {
    const fs::path analyze = systemd_analyze();
    if (analyze.empty()) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit "
                        "is not checked";
    }
    const fs::path unit_path = unit_file();
    ASSERT_TRUE(fs::exists(unit_path)) << unit_path;
    std::string unit = read_bytes(unit_path);
    // The checker wants the program to exist: the node of this build stands in for the one
    // installed in /opt/quarvix.
    const std::size_t at = unit.find(kInstalledNode);
    ASSERT_NE(at, std::string::npos) << "the unit no longer starts " << kInstalledNode;
    unit.replace(at, std::string(kInstalledNode).size(),
                 std::string("ExecStart=" QUARVIX_SERVER_BINARY));

    ScratchDir scratch;
    const fs::path copy = scratch / "quarvix-server.service";
    write_bytes(copy, unit);
    ChildProgram check({analyze.string(), "verify", copy.string()},
                       program_environment(scratch.path()), scratch.path());
    ASSERT_EQ(check.wait_for_exit(60s), 0) << check.output() << check.errors();
    EXPECT_EQ(check.output() + check.errors(), "") << "systemd complained about the unit";
}

}  // namespace
}  // namespace update_test
