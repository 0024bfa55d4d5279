// Version comparison and platform descriptors of the update units.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updater/platform_descriptor.hpp"
#include "updater/version_compare.hpp"

namespace updater {
namespace {

// Pins down how versions are ordered and how a system and machine pair maps to a package key.
// Version rows run through the comparison in both directions, while a separate test looks at the
// number lists read from version strings, which explain the comparison's results. Platform rows
// check the key and that it agrees with the descriptor's other fields. An absent version is kept
// distinct from an empty one in the inputs, though both count as zero.
struct CompareCase {
    std::optional<std::string> current;
    std::optional<std::string> other;
    int expected;
};

class UpdateVersionCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(UpdateVersionCompare, OrdersVersionsAsTheNodeDoes) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(compare_versions(c.current, c.other), c.expected)
        << c.current.value_or("<absent>") << " vs " << c.other.value_or("<absent>");
    // Swapping the operands must give exactly the negated result, so each row also covers the
    // opposite order.
    EXPECT_EQ(compare_versions(c.other, c.current), -c.expected);
}

// Numbers are compared, not text: 1.10 beats 1.9 because 10 > 9. Missing places count as zero, so
// 1.1 equals 1.1.0. A suffix's digits count as a further place: 2.0-rc1 reads as 2, 0, 1 and ranks
// above 2.0.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateVersionCompare,
    ::testing::Values(CompareCase{"1.1", "1.1.0", 0}, CompareCase{"1.10", "1.9", 1},
                      CompareCase{"2.0-rc1", "2.0", 1}, CompareCase{"", "0", 0},
                      CompareCase{std::nullopt, "0.0", 0}, CompareCase{std::nullopt, "0.0.1", -1},
                      CompareCase{"1.2.3.4.9", "1.2.3.4", 0}, CompareCase{"1.1.0", "1.2.0", -1},
                      CompareCase{"beta", std::nullopt, 0}, CompareCase{"ver2.0-rc3", "2.0.3", 0}));

TEST(UpdateVersionTuple, ReadsUpToFourDigitRuns) {
    using Tuple = std::vector<unsigned long long>;
    EXPECT_EQ(_version_tuple("1.1.0"), (Tuple{1, 1, 0}));
    EXPECT_EQ(_version_tuple("ver2.0-rc3"), (Tuple{2, 0, 3}));
    EXPECT_EQ(_version_tuple("1.2.3.4.5"), (Tuple{1, 2, 3, 4}));
    EXPECT_EQ(_version_tuple("007"), (Tuple{7}));
    EXPECT_EQ(_version_tuple("beta"), (Tuple{0}));
    EXPECT_EQ(_version_tuple(std::nullopt), (Tuple{0}));
}

struct PlatformCase {
    std::string system;
    std::string machine;
    std::string key;
};

class PlatformDescriptorTable : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformDescriptorTable, NamesTheFittingPackage) {
    const PlatformCase& c = GetParam();
    const PlatformDescriptor descriptor = platform_descriptor_for(c.system, c.machine);
    EXPECT_EQ(descriptor.key, c.key) << c.system << " / " << c.machine;
    EXPECT_EQ(descriptor.key, descriptor.os + "-" + descriptor.arch);
}

// Unknown values fall back instead of failing: riscv64 or an empty machine gives x86_64, and
// FreeBSD gives linux. Letter case does not matter for AMD64 or Windows.
INSTANTIATE_TEST_SUITE_P(Table, PlatformDescriptorTable,
                         ::testing::Values(PlatformCase{"Linux", "aarch64", "linux-arm64"},
                                           PlatformCase{"Linux", "x86_64", "linux-x86_64"},
                                           PlatformCase{"Linux", "riscv64", "linux-x86_64"},
                                           PlatformCase{"Linux", "", "linux-x86_64"},
                                           PlatformCase{"Linux", "i686", "linux-x86"},
                                           PlatformCase{"FreeBSD", "amd64", "linux-x86_64"},
                                           PlatformCase{"Windows", "AMD64", "windows-x86_64"},
                                           PlatformCase{"Windows", "ARM64", "windows-arm64"},
                                           PlatformCase{"win32", "x86", "windows-x86"},
                                           PlatformCase{"windows", "x64", "windows-x86_64"},
                                           PlatformCase{"Darwin", "arm64", "darwin-arm64"},
                                           PlatformCase{"Darwin", "i386", "darwin-x86"}));

}  // namespace
}  // namespace updater
