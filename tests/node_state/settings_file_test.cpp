/*
 * Checks the reading of an environment file in two stages: parse_settings_file turns text into
 * name and value entries, and apply_settings_file puts such entries into the real environment of
 * the process. The first two tests feed text straight to the parser, one with accepted lines and
 * one with malformed ones. The last test goes through a temporary folder and getenv, so it
 * prepares and clears its own variables.
 */
#include "node_state/settings_file.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "node_state/settings.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;

// Joins name and value back with "=", so one vector comparison covers content, order and number of
// entries.
std::vector<std::string> as_lines(const std::vector<SettingsFileEntry>& entries) {
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        lines.push_back(entry.name + "=" + entry.value);
    }
    return lines;
}

TEST(SettingsFile, ReadsTheLinesOfAnEnvironmentFileAsNotepadOrAnEditorWritesThem) {
    // Mixed here are a BOM, CRLF and LF endings, and a last line with no ending. In that last line
    // the first "=" splits, so the value is "alice,bob=2"; the backslashes inside the double
    // quotes stay as they are.
    const std::string text =
        "\xEF\xBB\xBF# Réglages du service\r\n"
        "\r\n"
        "QUARVIX_SERVER_BOOTSTRAP_TOKEN=\r\n"
        "  QUARVIX_API_URL = https://api.example.invalid  \r\n"
        "; un autre commentaire\n"
        "QUARVIX_API_CA_BUNDLE=\"C:\\Program Files\\Quarvix\\ca.pem\"\n"
        "QUARVIX_STORAGE_ZONE='france'\n"
        "QUARVIX_DASHBOARD_USERS=alice,bob=2";
    EXPECT_EQ(as_lines(parse_settings_file(text, "x.env")),
              (std::vector<std::string>{
                  "QUARVIX_SERVER_BOOTSTRAP_TOKEN=", "QUARVIX_API_URL=https://api.example.invalid",
                  "QUARVIX_API_CA_BUNDLE=C:\\Program Files\\Quarvix\\ca.pem",
                  "QUARVIX_STORAGE_ZONE=france", "QUARVIX_DASHBOARD_USERS=alice,bob=2"}));
    EXPECT_TRUE(parse_settings_file("", "x.env").empty());
}

TEST(SettingsFile, AMalformedLineStopsStartUpNamingItsNumberButNeverItsText) {
    struct Case {
        const char* text;
        const char* line;
    };
    for (const Case& c :
         {Case{"QUARVIX_A=1\nsecret-token-pasted-alone\n", "ligne 2 "},
          Case{"PATH=/tmp\n", "ligne 1 "}, Case{"# x\nquarvix_api_url=https://a\n", "ligne 2 "},
          Case{"QUARVIX_=x\n", "ligne 1 "}, Case{"=secret-token\n", "ligne 1 "},
          Case{"QUARVIX API=secret-token\n", "ligne 1 "}}) {
        try {
            (void)parse_settings_file(c.text, "C:/Quarvix/quarvix-server.env");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const SettingsError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("C:/Quarvix/quarvix-server.env"), std::string::npos) << message;
            EXPECT_NE(message.find(c.line), std::string::npos) << message;
            EXPECT_EQ(message.find("secret-token"), std::string::npos) << message;
        }
    }
}

TEST(SettingsFile, FillsOnlyWhatTheEnvironmentLacksAndAnAbsentFileChangesNothing) {
    char pattern[] = "/tmp/qvix-settings-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Only the folder exists at this point, so the first apply_settings_file call meets a missing
    // file.
    const fs::path file = fs::path(pattern) / std::string(SETTINGS_FILE_NAME);
    ::setenv("QUARVIX_TEST_FILE_KEPT", "from-the-environment", 1);
    ::unsetenv("QUARVIX_TEST_FILE_ADDED");
    ::unsetenv("QUARVIX_TEST_FILE_EMPTY");
    apply_settings_file(file);
    EXPECT_EQ(std::getenv("QUARVIX_TEST_FILE_ADDED"), nullptr);

    // The template's empty line for a setting, then the owner's own line below it.
    test_support::write_bytes(file,
                              "QUARVIX_TEST_FILE_KEPT=from-the-file\n"
                              "QUARVIX_TEST_FILE_ADDED=\n"
                              "QUARVIX_TEST_FILE_EMPTY=\n"
                              "QUARVIX_TEST_FILE_ADDED=from-the-file\n");
    apply_settings_file(file);
    EXPECT_STREQ(std::getenv("QUARVIX_TEST_FILE_KEPT"), "from-the-environment");
    // The empty line for this name is skipped, so it does not block the later line that has a
    // value.
    EXPECT_STREQ(std::getenv("QUARVIX_TEST_FILE_ADDED"), "from-the-file");
    EXPECT_EQ(std::getenv("QUARVIX_TEST_FILE_EMPTY"), nullptr);

    // A malformed file applies nothing, not even its lines before the fault.
    ::unsetenv("QUARVIX_TEST_FILE_ADDED");
    test_support::write_bytes(file, "QUARVIX_TEST_FILE_ADDED=x\nnot a setting\n");
    EXPECT_THROW(apply_settings_file(file), SettingsError);
    EXPECT_EQ(std::getenv("QUARVIX_TEST_FILE_ADDED"), nullptr);
    // The environment belongs to the whole process, so leftovers would reach tests that run later.
    for (const char* name : {"QUARVIX_TEST_FILE_KEPT", "QUARVIX_TEST_FILE_ADDED"}) {
        ::unsetenv(name);
    }
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace tunnel_client
