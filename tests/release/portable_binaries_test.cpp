// The portable Linux release: its executables start on any Linux with glibc 2.34 or later
// because they need nothing else of the system. The release build (scripts/test --release, in
// the release build folder) is checked when it is there; the rule itself is checked on fixtures
// and on the development build, which loads Debian's shared libraries and must be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "release/portable_links.hpp"

namespace {

namespace fs = std::filesystem;
using release_test::LinkNeeds;
using release_test::parse_link_needs;
using release_test::portability_faults;

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// A portable build: the x86-64 release (scripts/test --release) and the cross-built arm64 one
// (scripts/test --arm64), whose executables run here under qemu-user.
struct PortableBuild {
    std::string platform;
    fs::path folder;
    std::string runner;  // what starts its executables on this machine, empty for nothing
    std::string maker;
};

class PortableRelease : public ::testing::TestWithParam<PortableBuild> {
  protected:
    void SetUp() override {
        const PortableBuild& build = GetParam();
        server_ = build.folder / "src" / "quarvix-server";
        helper_ = build.folder / "src" / "quarvix-updater";
        if (!fs::exists(server_) || !fs::exists(helper_)) {
            GTEST_SKIP() << "no " << build.platform << " build in " << build.folder << " ("
                         << build.maker << " makes one)";
        }
    }
    std::string run(const fs::path& executable, const std::string& settings = "") const {
        return release_test::output_of("env -i " + settings + " " + GetParam().runner + " '" +
                                       executable.string() + "' 2>&1; echo \"status $?\"");
    }
    fs::path server_;
    fs::path helper_;
};

TEST_P(PortableRelease, BothExecutablesNeedOnlyTheCLibraryTheMathsLibraryAndTheLoader) {
    for (const auto& executable : {server_, helper_}) {
        const LinkNeeds needs = release_test::read_link_needs(executable);
        ASSERT_FALSE(needs.libraries.empty()) << executable << ": no dynamic section was read";
        EXPECT_TRUE(portability_faults(needs).empty()) << executable << ":\n"
                                                       << joined(portability_faults(needs));
    }
}

// The release's executables carry their own stand-ins for the C library's newer functions,
// the unwinder's lookup of exception tables among them: an error thrown deep in start-up or
// in the helper's command line must still reach its handler and end the program as it should.
TEST_P(PortableRelease, ErrorsThrownInTheExecutablesReachTheirHandlers) {
    // A malformed setting: SettingsError, caught by main, status 2 and the variable named.
    const std::string settings = run(server_, "QUARVIX_HEARTBEAT_INTERVAL=abc");
    EXPECT_NE(settings.find("QUARVIX_HEARTBEAT_INTERVAL"), std::string::npos) << settings;
    EXPECT_NE(settings.find("status 2"), std::string::npos) << settings;
    // The helper without its sub-command: the command-line parser's error, caught and shown.
    const std::string usage = run(helper_);
    EXPECT_NE(usage.find("A subcommand is required"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("terminate"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("status 0"), std::string::npos) << usage;
}

INSTANTIATE_TEST_SUITE_P(
    Builds, PortableRelease,
    ::testing::Values(PortableBuild{"linux_x86_64", QUARVIX_RELEASE_BUILD_DIR, "",
                                    "scripts/test --release"},
                      PortableBuild{"linux_arm64", QUARVIX_ARM64_BUILD_DIR, "qemu-aarch64-static",
                                    "scripts/test --arm64"}),
    [](const ::testing::TestParamInfo<PortableBuild>& info) { return info.param.platform; });

TEST(DevelopmentBuild, ItsSharedLibrariesAreRefusedByThePortabilityRule) {
    // The development build links Debian's OpenSSL, SQLite and C++ runtime as shared libraries:
    // the same reading must name them.
    const LinkNeeds needs = release_test::read_link_needs(QUARVIX_SERVER_BINARY);
    ASSERT_FALSE(needs.libraries.empty()) << "readelf read nothing of " << QUARVIX_SERVER_BINARY;
    const std::string faults = joined(portability_faults(needs));
    EXPECT_NE(faults.find("libstdc++.so.6"), std::string::npos) << faults;
    EXPECT_NE(faults.find("GLIBCXX_"), std::string::npos) << faults;
}

struct LinkCase {
    const char* name;
    const char* dynamic_section;
    const char* dynamic_symbols;
    std::vector<std::string> faults;
};

class PortabilityRule : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PortabilityRule, NamesEveryLibraryAndVersionBeyondTheCLibrary) {
    const LinkCase& c = GetParam();
    EXPECT_EQ(portability_faults(parse_link_needs(c.dynamic_section, c.dynamic_symbols)), c.faults);
}

constexpr const char* kPortableSection =
    " 0x0000000000000001 (NEEDED)             Shared library: [libm.so.6]\n"
    " 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]\n"
    " 0x0000000000000001 (NEEDED)             Shared library: [ld-linux-x86-64.so.2]\n";
constexpr const char* kPortableSymbols =
    "0000000000000000      DF *UND*  0000000000000000 (GLIBC_2.34) __libc_start_main\n"
    "0000000000000000      DF *UND*  0000000000000000 (GLIBC_2.2.5) memcpy\n"
    "0000000000000000      DF *UND*  0000000000000000  GLIBC_2.29  exp\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PortabilityRule,
    ::testing::Values(
        LinkCase{"portable", kPortableSection, kPortableSymbols, {}},
        LinkCase{"shared_openssl",
                 " 0x1 (NEEDED)  Shared library: [libssl.so.3]\n"
                 " 0x1 (NEEDED)  Shared library: [libc.so.6]\n",
                 kPortableSymbols,
                 {"needs the shared library libssl.so.3"}},
        LinkCase{"newer_glibc",
                 kPortableSection,
                 "0000000000000000  DF *UND*  0000000000000000 (GLIBC_2.38) __isoc23_strtol\n",
                 {"needs GLIBC_2.38, newer than GLIBC_2.34"}},
        LinkCase{"glibc_2_35",
                 kPortableSection,
                 "0000000000000000  DF *UND*  0000000000000000 (GLIBC_2.35) x\n",
                 {"needs GLIBC_2.35, newer than GLIBC_2.34"}},
        LinkCase{"cxx_runtime",
                 " 0x1 (NEEDED)  Shared library: [libstdc++.so.6]\n",
                 "0000000000000000  DF *UND*  0000000000000000 (GLIBCXX_3.4.30) _ZNSt6thread\n"
                 "0000000000000000  DF *UND*  0000000000000000 (CXXABI_1.3) __cxa_throw\n",
                 {"needs the shared library libstdc++.so.6", "needs CXXABI_1.3",
                  "needs GLIBCXX_3.4.30"}},
        LinkCase{"private_glibc",
                 kPortableSection,
                 "0000000000000000  DF *UND*  0000000000000000 (GLIBC_PRIVATE) _dl_x\n",
                 {"needs GLIBC_PRIVATE"}},
        LinkCase{
            "arm64_loader", " 0x1 (NEEDED)  Shared library: [ld-linux-aarch64.so.1]\n", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
