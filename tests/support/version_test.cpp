// Version texts compared as lists of up to four numbers.
#include "support/version.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace support {
namespace {

// What a digit run becomes when it is too large for the integer type.
constexpr auto kSaturated = std::numeric_limits<unsigned long long>::max();

struct TupleCase {
    std::string text;
    std::vector<unsigned long long> expected;
};

class VersionTuple : public ::testing::TestWithParam<TupleCase> {};

TEST_P(VersionTuple, TakesTheFirstFourDigitRuns) {
    EXPECT_EQ(_to_version_tuple(GetParam().text), GetParam().expected) << GetParam().text;
}

// A text without digits gives {0}, not an empty list. In "v10..020-beta" the letters and both dots
// only separate runs, and 020 reads as 20, so the result is {10, 20}. The rows ending in 615.1 and
// 616.1 sit on either side of the 64-bit limit and must give the same first number.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionTuple,
    ::testing::Values(TupleCase{"", {0}}, TupleCase{"abc", {0}}, TupleCase{"v.", {0}},
                      TupleCase{"1.2.3", {1, 2, 3}}, TupleCase{"2.0-rc3", {2, 0, 3}},
                      TupleCase{"v10..020-beta", {10, 20}}, TupleCase{"1.2.3.4.5", {1, 2, 3, 4}},
                      TupleCase{"release 7", {7}},
                      TupleCase{"18446744073709551615.1", {kSaturated, 1}},
                      TupleCase{"18446744073709551616.1", {kSaturated, 1}},
                      TupleCase{"99999999999999999999999999999999", {kSaturated}}));

struct CompareCase {
    std::string left;
    std::string right;
    int expected;
};

class VersionCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VersionCompare, IsOrderedAndAntisymmetric) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(_compare_versions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    // Swapping the operands must flip the sign, so each row is checked in both directions and the
    // table need not list mirrored pairs.
    EXPECT_EQ(_compare_versions(c.right, c.left), -c.expected) << c.right << " vs " << c.left;
}

// Missing parts count as zero, so 1.1 equals 1.1.0 but ranks below 1.1.0.1. The fifth number is
// ignored, and "rc3" contributes a plain 3, which makes 2.0-rc3 equal to 2.0.3.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionCompare,
    ::testing::Values(CompareCase{"2.0-rc3", "2.0.3", 0}, CompareCase{"1.10", "1.9", 1},
                      CompareCase{"1.2.3.4.5", "1.2.3.4.9", 0}, CompareCase{"", "abc", 0},
                      CompareCase{"", "0", 0}, CompareCase{"abc", "0.0.0", 0},
                      CompareCase{"1.1", "1.1.0", 0}, CompareCase{"1.1.0", "1.2.0", -1},
                      CompareCase{"1.1.0", "1.1.0.1", -1}, CompareCase{"2", "1.99.99", 1},
                      CompareCase{"1.02", "1.2", 0}, CompareCase{"", "0.0.1", -1},
                      // A run too large for 64 bits ranks above every ordinary number and
                      // equal to any other such run, without wrapping round to a small one.
                      CompareCase{"99999999999999999999999.0", "18446744073709551614", 1},
                      CompareCase{"99999999999999999999999", "18446744073709551616", 0},
                      CompareCase{"1.99999999999999999999999", "2.0", -1}));

}  // namespace
}  // namespace support
