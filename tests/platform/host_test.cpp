// The host readings behind the snapshot, on the system the tests run on: each in its range and
// in the system's own text forms.
#include "support/host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "machine/snapshot.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;

TEST(HostReadings, FiguresAreInRange) {
    const support::host::Memory memory = support::host::memory();
    EXPECT_GT(memory.total_bytes, 0u);
    EXPECT_LE(memory.available_bytes, memory.total_bytes);
    const support::host::DiskSpace disk = support::host::disk_space(fs::temp_directory_path());
    EXPECT_GT(disk.total_bytes, 0u);
    EXPECT_LE(disk.available_bytes, disk.total_bytes);
    EXPECT_THROW(support::host::disk_space(fs::temp_directory_path() / "qvix-missing" / "folder"),
                 fs::filesystem_error);
    EXPECT_GT(support::host::logical_processors(), 0u);
    EXPECT_FALSE(support::host::host_name().empty());
    EXPECT_FALSE(support::host::home_directory().empty());
}

TEST(HostReadings, SystemDescriptionNamesTheSystemAndMachine) {
    const std::string description = support::host::system_description();
#ifdef _WIN32
    // "Windows {major version} ({machine})": the platform descriptor reads "win" and "AMD64".
    EXPECT_TRUE(
        std::regex_match(description, std::regex(R"(Windows [0-9]+ \((AMD64|ARM64|x86)\))")))
        << description;
#else
    EXPECT_TRUE(std::regex_match(description, std::regex(R"(\S+ \S+ \(\S+\))"))) << description;
#endif
}

// Every enumerated address is in the system's usual form; the node's choice is one of them or
// "Non detectee", never an all-zero address.
TEST(HostReadings, LinkLayerAddressesInTheSystemsForm) {
#ifdef _WIN32
    const std::regex form("([0-9A-F]{2}-)*[0-9A-F]{2}");
#else
    const std::regex form("([0-9a-f]{2}:)*[0-9a-f]{2}");
#endif
    for (const std::string& address : support::host::link_layer_addresses()) {
        if (!address.empty()) {
            EXPECT_TRUE(std::regex_match(address, form)) << address;
        }
    }
    const std::string chosen = get_mac_address();
    if (chosen != "Non detectee") {
        EXPECT_TRUE(std::regex_match(chosen, form)) << chosen;
        EXPECT_NE(chosen.find_first_not_of("0:-"), std::string::npos) << chosen;
    }
}

}  // namespace
}  // namespace tunnel_client
