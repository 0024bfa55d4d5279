// The compose file of packaging/container runs the image as its tests do: the host's network
// (the dashboard answers on the loopback interface only) and a volume at each of the image's
// three volume folders, the settings from a file of the owner's, and a restart policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "release/debian_shell.hpp"

namespace {

TEST(ComposeFile, RunsTheImageOnTheHostsNetworkWithItsThreeVolumes) {
    const std::string compose = release_test::file_text(
        std::filesystem::path(QUARVIX_SOURCE_DIR) / "packaging" / "container" / "compose.yaml");
    ASSERT_FALSE(compose.empty());
    for (const char* line :
         {"    image: quarvix-server:", "    network_mode: host\n", "    restart: unless-stopped\n",
          "      - quarvix-server.env\n", "      - stockage:/data\n", "      - etat:/etat\n",
          "      - installation:/opt/quarvix\n", "\nvolumes:\n  stockage:\n  etat:\n  installation:\n"}) {
        EXPECT_NE(compose.find(line), std::string::npos) << "the compose file lacks: " << line;
    }
    EXPECT_EQ(compose.find("ports:"), std::string::npos)
        << "no published port: the dashboard is the host's loopback's alone";
}

}  // namespace
