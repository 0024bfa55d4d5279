// The launchd job that the macOS owner's guide installs (packaging/macos/quarvix-server.plist):
// read here as launchd reads its keys, since no Mac runs it. Its keys together decide that an
// automatic update leaves exactly one node running, the job's: launchd must not start a node
// again after the node's clean exit (the helper is then replacing the files), must start it when
// the helper rewrites the restart file, and must leave the helper running when the node ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string job_text() {
    std::ifstream in(fs::path(QUARVIX_SOURCE_DIR) / "packaging" / "macos" / "quarvix-server.plist");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A property list without its comments, on one line, for the lookups below.
std::string flattened(std::string text) {
    text = std::regex_replace(text, std::regex("<!--[\\s\\S]*?-->"), "");
    text = std::regex_replace(text, std::regex("\\s*\\n\\s*"), "");
    return text;
}

// What follows <key>name</key> in `plist`: the next element, whole ("<true/>", "<string>x</string>",
// "<dict>...</dict>" without nesting of the same kind); empty when the key is absent.
std::string value_of(const std::string& plist, const std::string& name) {
    const std::string key = "<key>" + name + "</key>";
    const std::size_t at = plist.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + key.size();
    std::smatch found;
    const std::string rest = plist.substr(start);
    const std::regex element(R"(^<(true|false)/>|^<(string|integer)>[^<]*</\2>|^<(dict|array)>.*?</\3>)");
    if (std::regex_search(rest, found, element)) {
        return found[0].str();
    }
    return {};
}

std::string string_in(const std::string& element) {
    std::smatch found;
    static const std::regex string_element("<string>([^<]*)</string>");
    return std::regex_search(element, found, string_element) ? found[1].str() : std::string();
}

std::vector<std::string> strings_in(const std::string& element) {
    std::vector<std::string> strings;
    static const std::regex string_element("<string>([^<]*)</string>");
    for (std::sregex_iterator it(element.begin(), element.end(), string_element), end; it != end;
         ++it) {
        strings.push_back((*it)[1].str());
    }
    return strings;
}

TEST(LaunchdJob, TheReaderFindsKeysValuesAndNothingInComments) {
    const std::string plist = flattened(
        "<dict>\n <!-- <key>Label</key><string>commented</string> -->\n"
        " <key>Label</key>\n <string>quarvix-server</string>\n"
        " <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
        " <key>RunAtLoad</key><true/>\n</dict>");
    EXPECT_EQ(string_in(value_of(plist, "Label")), "quarvix-server");
    EXPECT_EQ(value_of(value_of(plist, "KeepAlive"), "SuccessfulExit"), "<false/>");
    EXPECT_EQ(value_of(plist, "RunAtLoad"), "<true/>");
    EXPECT_EQ(value_of(plist, "UserName"), "");
}

TEST(LaunchdJob, AnUpdateLeavesExactlyOneNodeTheJobs) {
    const std::string plist = flattened(job_text());
    ASSERT_FALSE(plist.empty()) << "packaging/macos/quarvix-server.plist is missing";
    EXPECT_EQ(string_in(value_of(plist, "Label")), "quarvix-server");

    // Kept alive after a failed exit only: a clean exit (the node hands over to the helper) is
    // not followed by a second node while the files are being replaced.
    const std::string keep_alive = value_of(plist, "KeepAlive");
    EXPECT_EQ(value_of(keep_alive, "SuccessfulExit"), "<false/>") << keep_alive;
    EXPECT_EQ(value_of(plist, "RunAtLoad"), "<true/>");

    // The helper's restart file is the one launchd watches, in the install directory the job
    // runs the node from.
    const std::string environment = value_of(plist, "EnvironmentVariables");
    const std::string restart_file = string_in(value_of(environment, "QUARVIX_LAUNCHD_RESTART_FILE"));
    ASSERT_FALSE(restart_file.empty()) << "the job passes the helper no restart file";
    EXPECT_TRUE(fs::path(restart_file).is_absolute()) << restart_file;
    EXPECT_EQ(strings_in(value_of(plist, "WatchPaths")), std::vector<std::string>{restart_file});
    const std::string install_dir = string_in(value_of(plist, "WorkingDirectory"));
    EXPECT_EQ(fs::path(restart_file).parent_path(), fs::path(install_dir));
    EXPECT_EQ(strings_in(value_of(plist, "ProgramArguments")),
              std::vector<std::string>{(fs::path(install_dir) / "quarvix-server").string()});

    // The helper, in a session of its own, outlives the node it follows.
    EXPECT_EQ(value_of(plist, "AbandonProcessGroup"), "<true/>");
}

TEST(LaunchdJob, TheNodeRunsAsItsOwnAccountWithPrivateFolders) {
    const std::string plist = flattened(job_text());
    const std::string user = string_in(value_of(plist, "UserName"));
    EXPECT_FALSE(user.empty());
    EXPECT_NE(user, "root");
    EXPECT_EQ(string_in(value_of(plist, "GroupName")), user);
    // 077: what the node creates is its account's alone.
    EXPECT_EQ(value_of(plist, "Umask"), "<integer>63</integer>");
    // Its temporary files away from the shared /tmp, in its own folder.
    const std::string environment = value_of(plist, "EnvironmentVariables");
    const std::string home = string_in(value_of(environment, "HOME"));
    const std::string temp = string_in(value_of(environment, "TMPDIR"));
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(home)) << temp;
}

}  // namespace
