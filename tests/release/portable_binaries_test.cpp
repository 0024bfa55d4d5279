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

TEST(PortableRelease, BothExecutablesNeedOnlyTheCLibraryTheMathsLibraryAndTheLoader) {
    const fs::path release = QUARVIX_RELEASE_BUILD_DIR;
    const std::vector<fs::path> executables = {release / "src" / "quarvix-server",
                                               release / "src" / "quarvix-updater"};
    for (const auto& executable : executables) {
        if (!fs::exists(executable)) {
            GTEST_SKIP() << "no release build in " << release
                         << " (scripts/test --release makes one)";
        }
    }
    for (const auto& executable : executables) {
        const LinkNeeds needs = release_test::read_link_needs(executable);
        ASSERT_FALSE(needs.libraries.empty()) << executable << ": no dynamic section was read";
        EXPECT_TRUE(portability_faults(needs).empty()) << executable << ":\n"
                                                       << joined(portability_faults(needs));
    }
}

// The release's executables carry their own stand-ins for the C library's newer functions,
// the unwinder's lookup of exception tables among them: an error thrown deep in start-up or
// in the helper's command line must still reach its handler and end the program as it should.
TEST(PortableRelease, ErrorsThrownInTheExecutablesReachTheirHandlers) {
    const fs::path release = QUARVIX_RELEASE_BUILD_DIR;
    const fs::path server = release / "src" / "quarvix-server";
    const fs::path helper = release / "src" / "quarvix-updater";
    if (!fs::exists(server) || !fs::exists(helper)) {
        GTEST_SKIP() << "no release build in " << release;
    }
    // A malformed setting: SettingsError, caught by main, status 2 and the variable named.
    const std::string settings = release_test::output_of(
        "env -i QUARVIX_HEARTBEAT_INTERVAL=abc '" + server.string() + "' 2>&1; echo \"status $?\"");
    EXPECT_NE(settings.find("QUARVIX_HEARTBEAT_INTERVAL"), std::string::npos) << settings;
    EXPECT_NE(settings.find("status 2"), std::string::npos) << settings;
    // The helper without its sub-command: the command-line parser's error, caught and shown.
    const std::string usage =
        release_test::output_of("env -i '" + helper.string() + "' 2>&1; echo \"status $?\"");
    EXPECT_NE(usage.find("A subcommand is required"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("terminate"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("status 0"), std::string::npos) << usage;
}

TEST(PortableRelease, TheRuleRefusesTheDevelopmentBuildsSharedLibraries) {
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
