// The notification record's file: the temporary files of saves killed before their rename are
// swept when the dispatcher starts, and a save of this run goes through.
#include "notifications/notification_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/leftovers.hpp"
#include "common/portable.hpp"
#include "notifications/notification_dispatcher.hpp"
#include "support/crypto.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;

TEST(NotificationRecordFile, TemporaryFilesOfKilledSavesAreSweptWhenTheDispatcherStarts) {
    test_support::TemporaryFolder scratch("qvix-notifications-test-");
    const fs::path file = scratch.path() / "state" / "notifications.json";
    fs::create_directories(file.parent_path());
    const std::string prefix(NOTIFICATION_RECORD_TEMP_PREFIX);
    const std::string suffix(NOTIFICATION_RECORD_TEMP_SUFFIX);
    test_support::plant_old_file(file.parent_path() /
                                 (prefix + support::crypto::random_hex(16) + suffix));
    test_support::plant_old_file(file.parent_path() /
                                 (prefix + support::crypto::random_hex(16) + suffix));
    const std::string fresh = prefix + support::crypto::random_hex(16) + suffix;
    test_support::write_bytes(file.parent_path() / fresh, "{}");
    // The history's temporary files share the folder; they are the history's to sweep.
    const std::set<std::string> foreign = {"qvix-history-1.tmp", prefix + "1.json", "history.bin"};
    for (const std::string& name : foreign) {
        test_support::plant_old_file(file.parent_path() / name);
    }
    NotificationRecord record;
    record.seen_since["espace_libre"] = 1000.0;
    save_notification_record(file, record);

    NotificationDispatcher dispatcher(
        {}, file, NotificationTiming{}, [] { return 2000.0; },
        [] {
            return NodeIdentity{"nas-salon", "1.1.0"};
        });

    std::set<std::string> expected = foreign;
    expected.insert({fresh, "notifications.json"});
    EXPECT_EQ(test_support::names_in(file.parent_path()), expected);
    EXPECT_EQ(load_notification_record(file), record);
}

}  // namespace
}  // namespace tunnel_client
