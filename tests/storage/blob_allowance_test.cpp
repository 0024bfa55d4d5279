// The room a blob may take: for an incoming blob, the smaller of what the declared limit leaves
// once the vault's holdings are counted and of the storage disk's free space above the reserve;
// for the copy of a legacy manifest, the declared limit and the temporary directory's free
// space above the reserve; and the size a task announces.
#include "storage/blob_allowance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(BlobAllowance, TheSmallerOfTheLimitLeftAndTheStorageDiskAboveTheReserveDecides) {
    struct Case {
        const char* name;
        std::optional<double> limit_gb;
        std::uint64_t storage_free;
        std::uint64_t held;  // what the vault holds already
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"no limit: the storage disk", std::nullopt, 10 * GIB, 0, 10 * GIB - RESERVE},
        {"a limit of 0 is none", 0.0, 5 * GIB, 0, 5 * GIB - RESERVE},
        {"a negative limit is none", -4.0, 5 * GIB, 0, 5 * GIB - RESERVE},
        {"the limit below the disk", 2.0, 100 * GIB, 0, 2 * GIB},
        {"a fractional limit, whole bytes", 0.0005, 100 * GIB, 0, 536870},
        {"a limit above the free space", 500.0, 120 * GIB, 0, 120 * GIB - RESERVE},
        {"a disk at the reserve", 1.0, RESERVE, 0, 0},
        {"a disk below the reserve", std::nullopt, RESERVE / 2, 0, 0},
        {"a limit beyond 64 bits", 1e30, MAX, 0, MAX - RESERVE},
        // The limit is a total: what the vault holds is no longer allowed.
        {"the vault holds part of the limit", 0.0005, 100 * GIB, 500000, 36870},
        {"the vault holds the whole limit", 0.0005, 100 * GIB, 536870, 0},
        {"the vault holds more than a lowered limit", 1.0, 100 * GIB, 3 * GIB, 0},
        {"the disk is smaller than the limit left", 10.0, 2 * GIB, 4 * GIB, 2 * GIB - RESERVE},
        {"without a limit the disk alone decides", std::nullopt, 10 * GIB, 9 * GIB,
         10 * GIB - RESERVE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blob_allowance_bytes(c.limit_gb, c.storage_free, c.held), c.expected) << c.name;
    }
}

TEST(BlobAllowance, MeasuredAllowanceReadsTheLimitAsTheSnapshotDoes) {
    const std::filesystem::path here = std::filesystem::temp_directory_path();
    if (std::filesystem::space(here).available < 2 * RESERVE) {
        GTEST_SKIP() << "too little free disk space here for the limit to be the bound";
    }
    EXPECT_EQ(measure_blob_allowance(Json{{"storage_limit_gb", "0.0005"}}, here, 0), 536870U);
    EXPECT_EQ(measure_blob_allowance(Json{{"storage_limit_gb", 0.0005}}, here, 0), 536870U);
    EXPECT_EQ(measure_blob_allowance(Json{{"storage_limit_gb", 0.0005}}, here, 500000), 36870U);
    EXPECT_THROW(measure_blob_allowance(Json{{"storage_limit_gb", "beaucoup"}}, here, 0),
                 std::invalid_argument);

    // A legacy manifest's copy is bounded by the limit itself: it is not kept in the vault.
    EXPECT_EQ(measure_legacy_assembly_bound(Json{{"storage_limit_gb", "0.0005"}}, here), 536870U);
    EXPECT_THROW(measure_legacy_assembly_bound(Json{{"storage_limit_gb", "beaucoup"}}, here),
                 std::invalid_argument);
    // Without a limit, the temporary directory's free space above the reserve. Other programs
    // write to the same disk meanwhile: the bound lies within the free space read just before
    // and just after.
    const std::uint64_t free_before = std::filesystem::space(here).available;
    const std::uint64_t unlimited =
        measure_legacy_assembly_bound(Json{{"storage_limit_gb", 0}}, here);
    const std::uint64_t free_after = std::filesystem::space(here).available;
    EXPECT_GT(unlimited, 536870U);
    EXPECT_LE(unlimited, std::max(free_before, free_after) - RESERVE);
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
