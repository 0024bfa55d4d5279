// Temporary files of killed writers in the update folder: the blocked-update record's are swept
// by the node when it first reads the record and by the helper when it first writes one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "common/leftovers.hpp"
#include "support/crypto.hpp"
#include "update_fixtures.hpp"
#include "updater/apply_temporary_folder.hpp"
#include "updater/blocked_update.hpp"
#include "updater/process.hpp"
#include "updater/update_paths.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// One way of touching the blocked-update record for the first time, with a label for failure
// messages, so that the same test body can run for the node and for the helper.
struct FirstUse {
    const char* label;
    std::function<void()> use;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it the struct would
// be shown as raw bytes.
void PrintTo(const FirstUse& use, std::ostream* out) {
    *out << use.label;
}

class BlockedUpdateLeftovers : public ::testing::TestWithParam<FirstUse> {};

TEST_P(BlockedUpdateLeftovers, AreSweptAtTheFirstUseOfTheRecord) {
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "updates";
    updater::use_update_locations(folder, {});
    updater::_ensure_dir(folder);
    const std::string prefix(updater::BLOCKED_UPDATE_TEMP_PREFIX);
    const std::string suffix(updater::BLOCKED_UPDATE_TEMP_SUFFIX);
    test_support::plant_old_file(folder / (prefix + support::crypto::random_hex(16) + suffix));
    test_support::plant_old_file(folder / (prefix + support::crypto::random_hex(16) + suffix));
    // Same form of name as the two files above but just written, so it could belong to a writer
    // still at work. It must survive, which makes age part of the rule.
    const std::string fresh = prefix + support::crypto::random_hex(16) + suffix;
    test_support::write_bytes(folder / fresh, "{}");
    // Old files whose names do not fit, so age alone must not be enough. The second has the right
    // prefix but lacks the random part of a real temporary name.
    const std::set<std::string> foreign = {"serveur-stockage-1.2.0-linux-x86_64.zip",
                                           prefix + "1.json", "apply-1.tmp"};
    for (const std::string& name : foreign) {
        test_support::plant_old_file(folder / name);
    }

    GetParam().use();

    std::set<std::string> expected = foreign;
    expected.insert(fresh);
    // The record exists after the helper's case and not after the node's, so it is expected only
    // if it is there.
    if (fs::exists(updater::blocked_update_file())) {
        expected.insert(updater::blocked_update_file().filename().string());
    }
    // Comparing the full listing catches a leftover that stayed as well as a file wrongly removed.
    EXPECT_EQ(test_support::names_in(folder), expected) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    NodeAndHelper, BlockedUpdateLeftovers,
    ::testing::Values(FirstUse{"the node reads it at start",
                               [] { EXPECT_FALSE(updater::load_blocked_update().has_value()); }},
                      FirstUse{"the helper writes one",
                               [] {
                                   updater::record_blocked_update({"1.2.0", "Disque plein."});
                                   EXPECT_NE(
                                       test_support::read_bytes(updater::blocked_update_file())
                                           .find("Disque plein."),
                                       std::string::npos);
                               }}),
    [](const auto& info) { return info.index == 0 ? "NodeReading" : "HelperWriting"; });

// The helper's own folders carry its process id, so that one still at work is never swept; any
// other form carries none.
TEST(ApplyTemporaryFolderName, CarriesTheHelpersProcessId) {
    const std::string name = updater::new_apply_temporary_folder_name();
    EXPECT_EQ(updater::apply_temporary_folder_owner(name), updater::current_process_id()) << name;
    // Two names made by the same process differ, so the process id is not the only thing that sets
    // them apart.
    EXPECT_NE(name, updater::new_apply_temporary_folder_name());
    // Each name breaks the form in one way: no separate id, nothing after the id, a negative id,
    // zero, a number with a letter in it, and another prefix.
    for (const char* other :
         {"stockage-update-0a1b2c3d4e5f6a7b", "stockage-update-123", "stockage-update--5-ab",
          "stockage-update-0-ab", "stockage-update-12x-ab", "autre-123-ab"}) {
        EXPECT_EQ(updater::apply_temporary_folder_owner(other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace update_test
