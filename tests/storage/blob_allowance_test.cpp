// The room an incoming blob may take: the smaller of the declared limit and of the storage
// disk's free space above the reserve, and the size a task announces.
#include "storage/blob_allowance.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tunnel_client {
namespace {

using support::Json;

// A binary gigabyte, 1024 * 1024 * 1024 bytes: the limits below are counted in it, so a limit of
// 2.0 is expected to give 2 * GIB.
constexpr std::uint64_t GIB = 1073741824;
constexpr std::uint64_t RESERVE = FREE_SPACE_RESERVE_BYTES;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

TEST(BlobAllowance, TheSmallerOfTheLimitAndTheStorageDiskAboveTheReserveDecides) {
    struct Case {
        const char* name;
        std::optional<double> limit_gb;
        std::uint64_t storage_free;
        std::uint64_t expected;
    };
    // The reserve comes off the disk's free space, not off the limit: 2.0 with 100 GiB free gives
    // the full 2 GiB. A fraction of a byte is cut, 0.0005 * 1073741824 = 536870.912 giving 536870.
    // At or below the reserve the result is 0, where an unsigned subtraction would wrap to a huge
    // allowance. 1e30 does not fit 64 bits, so the disk decides.
    const std::vector<Case> cases = {
        {"no limit: the storage disk", std::nullopt, 10 * GIB, 10 * GIB - RESERVE},
        {"a limit of 0 is none", 0.0, 5 * GIB, 5 * GIB - RESERVE},
        {"a negative limit is none", -4.0, 5 * GIB, 5 * GIB - RESERVE},
        {"the limit below the disk", 2.0, 100 * GIB, 2 * GIB},
        {"a fractional limit, whole bytes", 0.0005, 100 * GIB, 536870},
        {"a limit above the free space", 500.0, 120 * GIB, 120 * GIB - RESERVE},
        {"a disk at the reserve", 1.0, RESERVE, 0},
        {"a disk below the reserve", std::nullopt, RESERVE / 2, 0},
        {"a limit beyond 64 bits", 1e30, MAX, MAX - RESERVE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blob_allowance_bytes(c.limit_gb, c.storage_free), c.expected) << c.name;
    }
}

TEST(BlobAllowance, MeasuredAllowanceReadsTheLimitAsTheSnapshotDoes) {
    const std::filesystem::path here = std::filesystem::temp_directory_path();
    // The folder's real free space is measured, so the outcome depends on the machine. Twice the
    // reserve leaves at least one reserve of room once the reserve is set aside.
    if (std::filesystem::space(here).available < 2 * RESERVE) {
        GTEST_SKIP() << "too little free disk space here for the limit to be the bound";
    }
    // The setting may come as text or as a number, with the same result. Text that is no number
    // throws instead of passing for "no limit", which would open the whole disk.
    EXPECT_EQ(measure_blob_allowance(Json{{"storage_limit_gb", "0.0005"}}, here), 536870U);
    EXPECT_EQ(measure_blob_allowance(Json{{"storage_limit_gb", 0.0005}}, here), 536870U);
    EXPECT_THROW(measure_blob_allowance(Json{{"storage_limit_gb", "beaucoup"}}, here),
                 std::invalid_argument);
}

TEST(BlobAllowance, AnnouncedSizeIsAWholeNonNegativeNumberOfBytes) {
    struct Case {
        Json task;
        std::optional<std::uint64_t> expected;
    };
    // Nothing here throws: a size that cannot be used, or a payload of the wrong shape, is
    // nullopt, which differs from an announced 0. Spaces around the digits are accepted, 600000.9
    // is cut to 600000, and 1e300 is held at MAX.
    const std::vector<Case> cases = {
        {Json{{"payload", {{"taille_octets", 600000}}}}, 600000},
        {Json{{"payload", {{"taille_octets", " 600000 "}}}}, 600000},
        {Json{{"payload", {{"taille_octets", 600000.9}}}}, 600000},
        {Json{{"payload", {{"taille_octets", 18446744073709551615ULL}}}}, MAX},
        {Json{{"payload", {{"taille_octets", 1e300}}}}, MAX},
        {Json{{"payload", {{"taille_octets", 0}}}}, 0},
        {Json{{"payload", {{"taille_octets", -1}}}}, std::nullopt},
        {Json{{"payload", {{"taille_octets", "beaucoup"}}}}, std::nullopt},
        {Json{{"payload", {{"taille_octets", true}}}}, std::nullopt},
        {Json{{"payload", {{"taille_octets", nullptr}}}}, std::nullopt},
        {Json{{"payload", Json::object()}}, std::nullopt},
        {Json{{"payload", "x"}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(announced_blob_size(c.task), c.expected) << c.task.dump();
    }
}

}  // namespace
}  // namespace tunnel_client
