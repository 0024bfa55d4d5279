// The owner's guide and the node agree on the settings: its table lists every QUARVIX_ variable
// the node and its helper read (src/), and the guide names no variable they do not read. The
// collectors are tried first on small texts, so that one that finds nothing cannot pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "docs/markdown_links.hpp"
#include "docs/settings_names.hpp"

namespace {

namespace fs = std::filesystem;
using docs_check::settings_in_table;
using docs_check::variables_named_in;
using docs_check::variables_read_in;

// Variables the programs pass to themselves, which no owner sets, each with why.
const std::map<std::string, std::string> kNotSettings = {
    {"QUARVIX_SETTLED_UPDATE_NOTE",
     "the node's note to itself across the restart in place that follows a rolled-back update"},
    {"QUARVIX_LAUNCHD_RESTART_FILE",
     "set by the macOS launchd job (packaging/macos) for the update helper, never by the owner"},
};

TEST(SettingsCollectors, FindTheNamesHandedToTheEnvironmentAndNoOther) {
    const std::string source = R"cpp(
        const char* value = std::getenv("QUARVIX_DIRECT");
        const wchar_t* wide = ::_wgetenv(L"QUARVIX_WIDE");
        s.DEFAULT_STORAGE_ZONE = environment("QUARVIX_LOOKUP").value_or("france");
        s.SEGMENT_SIZE_MB = integer_setting(environment, "QUARVIX_THROUGH_LOOKUP", 32);
        constexpr const char* kNote = "QUARVIX_CONSTANT";
        const char* note = std::getenv(kNote);
        constexpr const char* kUnused = "QUARVIX_CONSTANT_NEVER_READ";
        throw invalid("QUARVIX_IN_AN_ERROR", "un jeton est requis.");
        append_log("Valeur invalide pour QUARVIX_IN_A_MESSAGE: ...");
        // getenv QUARVIX_IN_A_COMMENT
        constexpr std::string_view kPrefix = "QUARVIX_";
    )cpp";
    EXPECT_EQ(variables_read_in(source),
              (std::set<std::string>{"QUARVIX_CONSTANT", "QUARVIX_DIRECT", "QUARVIX_LOOKUP",
                                     "QUARVIX_THROUGH_LOOKUP", "QUARVIX_WIDE"}));

    const std::string guide =
        "# Guide\n"
        "Built with -DQUARVIX_BUILD_OPTION, set `QUARVIX_IN_PROSE` or `QUARVIX_...` ones.\n"
        "## Les réglages\n"
        "| Réglage | Par défaut |\n"
        "|---|---|\n"
        "| `QUARVIX_FIRST` | 1, not `QUARVIX_IN_ANOTHER_COLUMN` |\n"
        "| `QUARVIX_SECOND` / `QUARVIX_THIRD` | 2 |\n"
        "### Détail\n"
        "| `QUARVIX_IN_A_SUBSECTION` | 3 |\n"
        "## Autre chose\n"
        "| `QUARVIX_IN_ANOTHER_SECTION` | 4 |\n";
    EXPECT_EQ(settings_in_table(guide, "Les réglages"),
              (std::set<std::string>{"QUARVIX_FIRST", "QUARVIX_IN_A_SUBSECTION", "QUARVIX_SECOND",
                                     "QUARVIX_THIRD"}));
    EXPECT_EQ(variables_named_in(guide),
              (std::set<std::string>{"QUARVIX_FIRST", "QUARVIX_IN_ANOTHER_COLUMN",
                                     "QUARVIX_IN_ANOTHER_SECTION", "QUARVIX_IN_A_SUBSECTION",
                                     "QUARVIX_IN_PROSE", "QUARVIX_SECOND", "QUARVIX_THIRD"}));
}

std::set<std::string> settings_the_programs_read() {
    std::set<std::string> read = docs_check::variables_read_below(fs::path(QUARVIX_SOURCE_DIR) / "src");
    for (const auto& [name, why] : kNotSettings) {
        read.erase(name);
    }
    return read;
}

std::string owner_guide() {
    return docs_check::detail::file_text(fs::path(QUARVIX_SOURCE_DIR) / "docs" /
                                         "guide-proprietaire.md");
}

TEST(OwnerGuide, ItsSettingsTableListsExactlyTheVariablesTheNodeReads) {
    const std::set<std::string> read = settings_the_programs_read();
    // The settings reader and the CA rule are among what the collector must see.
    for (const char* known : {"QUARVIX_API_URL", "QUARVIX_API_CA_BUNDLE", "QUARVIX_AUDIT_PERIOD_DAYS",
                              "QUARVIX_NOTIFY_GRACE_SECONDS", "QUARVIX_METRICS_LISTEN"}) {
        EXPECT_TRUE(read.count(known)) << known << " is no longer found in src/";
    }
    const std::set<std::string> listed = settings_in_table(owner_guide(), "Les réglages");
    for (const auto& name : read) {
        EXPECT_TRUE(listed.count(name))
            << name << " is read by the node but missing from the table of \"Les réglages\" in "
            << "docs/guide-proprietaire.md";
    }
    for (const auto& name : listed) {
        EXPECT_TRUE(read.count(name))
            << name << " is in the guide's settings table but the node reads no such variable";
    }
}

TEST(OwnerGuide, NamesNoVariableTheNodeDoesNotRead) {
    const std::set<std::string> read = settings_the_programs_read();
    for (const auto& name : variables_named_in(owner_guide())) {
        // The programs' own variables may be shown where they stand (the launchd job file).
        EXPECT_TRUE(read.count(name) || kNotSettings.count(name))
            << "docs/guide-proprietaire.md names " << name << ", which the node does not read";
    }
}

}  // namespace
