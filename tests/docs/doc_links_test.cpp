// Every relative link of README.md and docs/ reaches a file that exists, and every #anchor a
// heading of the file it names, as GitHub makes anchors. The checker itself is tried first on
// small documents, so that a checker that sees nothing cannot pass the real ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "docs/markdown_links.hpp"

namespace {

namespace fs = std::filesystem;
using docs_check::broken_links;
using docs_check::github_anchor;
using docs_check::read_markdown;

// The anchor is built one code point at a time: lower-cased, then kept or dropped, with a kept
// space turned into a hyphen. Dropping a sign does not merge the spaces around it, so "Rooms — and
// arrows" gives "rooms--and-arrows" with two hyphens.
TEST(GithubAnchor, KeepsLettersDigitsHyphensAndUnderscoresOfTheLowerCasedHeading) {
    const struct {
        const char* heading;
        const char* anchor;
    } cases[] = {
        {"Set-up on a fresh Debian 12 machine", "set-up-on-a-fresh-debian-12-machine"},
        {"Updates, and rolling one back by hand", "updates-and-rolling-one-back-by-hand"},
        {"\"Index du coffre endommagé\"", "index-du-coffre-endommagé"},
        {"L'audit du coffre en arrière-plan", "laudit-du-coffre-en-arrière-plan"},
        {"Être prévenu", "être-prévenu"},
        {"ŒUVRES À FAIRE", "œuvres-à-faire"},
        {"`quarvix-server` and `QUARVIX_DASHBOARD_PORT`", "quarvix-server-and-quarvix_dashboard_port"},
        {"The [vault](src/vault/README.md) *in short*", "the-vault-in-short"},
        {"Rooms — and arrows (2/3)", "rooms--and-arrows-23"},
        {"Sur Debian, Ubuntu ou Raspberry Pi OS", "sur-debian-ubuntu-ou-raspberry-pi-os"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(github_anchor(c.heading), c.anchor) << c.heading;
    }
}

// Four leading spaces mean code only after a blank line or inside a block already begun that way.
// So "[indented]" is skipped, while "[continued]", right below a list item, is read.
TEST(ReadMarkdown, FindsHeadingsAndLinksButNothingInsideCode) {
    const auto document = read_markdown(
        "# Title\n"
        "See [the map](docs/ARCHITECTURE.md#rooms) and ![a picture](docs/shot.png).\n"
        "Not a link: `[x](inline-code.md)`, nor <https://example.org>.\n"
        "\n"
        "    [indented](code-block.md)\n"
        "    # not a heading\n"
        "\n"
        "```\n"
        "[fenced](code-block.md)\n"
        "## not a heading either\n"
        "```\n"
        "## Title\n"
        "- a list item\n"
        "    [continued](list-item.md) on an indented line\n"
        "<a id=\"custom-anchor\"></a>\n"
        "[with a title](other.md \"Other\")\n");
    // Repeats are numbered by anchor text whatever the heading level, so "# Title" and "## Title"
    // share one count and the second becomes "title-1".
    EXPECT_EQ(document.anchors, (std::set<std::string>{"title", "title-1", "custom-anchor"}));
    std::vector<std::string> targets;
    for (const auto& link : document.links) {
        targets.push_back(link.target);
    }
    // Comparing vectors also pins document order. The quoted title after "other.md" is not part of
    // the target.
    EXPECT_EQ(targets, (std::vector<std::string>{"docs/ARCHITECTURE.md#rooms", "docs/shot.png",
                                                 "list-item.md", "other.md"}));
}

// Each test gets a small document tree of its own on disk, since the checker resolves links
// against real files.
class LinkCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("qvix-doc-links-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The directory name can recur in a later run with the same seed, so leftovers are cleared
        // before the tree is built.
        fs::remove_all(root_);
        fs::create_directories(root_ / "docs");
        // The repeated heading yields "les-réglages" and "les-réglages-1" but no "-2"; the cases
        // below rely on all three facts.
        write("docs/guide.md", "# Guide\n## Les réglages\n## Les réglages\n");
        write("docs/shot.png", "png");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the checker reads it. An existing file is replaced, but a missing parent
        // directory is not created.
        std::ofstream(root_ / name, std::ios::binary) << text;
    }
    // Only README.md is checked; docs/guide.md is opened just to look up anchors. Each call to
    // broken_links starts with nothing cached, so the rewritten README is read afresh.
    std::vector<std::string> broken(const std::string& readme) {
        write("README.md", readme);
        std::vector<std::string> found;
        for (const auto& link : broken_links({root_ / "README.md"})) {
            found.push_back(link.target + ": " + link.why);
        }
        return found;
    }

    fs::path root_;
};

TEST_F(LinkCheck, PassesLinksThatResolveAndNamesEachOneThatDoesNot) {
    const struct {
        const char* link;
        const char* fault;  // empty: the link resolves
    } cases[] = {
        {"[guide](docs/guide.md)", ""},
        {"[guide](docs/guide.md#les-réglages)", ""},
        {"[second](docs/guide.md#les-réglages-1)", ""},
        {"[encoded](docs/guide.md#les-r%C3%A9glages)", ""},
        {"![shot](docs/shot.png)", ""},
        {"[folder](docs/)", ""},
        {"[here](#top)", ""},
        {"[web](https://example.org/missing.md)", ""},
        {"[missing](docs/missing.md)", "docs/missing.md: no such file"},
        {"![missing](docs/other.png)", "docs/other.png: no such file"},
        {"[anchor](docs/guide.md#reglages)", "docs/guide.md#reglages: no such anchor"},
        {"[third](docs/guide.md#les-réglages-2)", "docs/guide.md#les-réglages-2: no such anchor"},
        {"[own](#nowhere)", "#nowhere: no such anchor"},
    };
    for (const auto& c : cases) {
        // The "# Top" heading supplies the anchor that the "[here](#top)" case needs.
        const std::vector<std::string> found = broken(std::string("# Top\n") + c.link + "\n");
        // An empty fault starts with the terminating null, so it selects the empty list.
        const std::vector<std::string> expected =
            *c.fault ? std::vector<std::string>{c.fault} : std::vector<std::string>{};
        EXPECT_EQ(found, expected) << c.link;
    }
}

// README.md and every Markdown file below docs/.
std::vector<fs::path> project_documents() {
    const fs::path source = QUARVIX_SOURCE_DIR;
    std::vector<fs::path> files{source / "README.md"};
    // The iteration order is unspecified, so callers must not depend on the order of the files
    // after README.md.
    for (const auto& entry : fs::recursive_directory_iterator(source / "docs")) {
        if (entry.is_regular_file() && entry.path().extension() == ".md") {
            files.push_back(entry.path());
        }
    }
    return files;
}

TEST(ProjectDocuments, EveryRelativeLinkAndAnchorResolves) {
    const std::vector<fs::path> files = project_documents();
    ASSERT_GE(files.size(), 5u);  // README, the guides, the map, releasing
    // This count includes web links, which broken_links skips. It shows that the parser still
    // finds links in the real documents, as an empty result below would otherwise prove nothing.
    std::size_t links = 0;
    for (const auto& file : files) {
        links += read_markdown(docs_check::detail::file_text(file)).links.size();
    }
    EXPECT_GT(links, 20u);
    // Failures are added without stopping, so one run reports every broken link with its file and
    // line.
    for (const auto& link : broken_links(files)) {
        ADD_FAILURE() << fs::relative(link.file, QUARVIX_SOURCE_DIR).string() << ":" << link.line
                      << ": " << link.target << " (" << link.why << ")";
    }
}

}  // namespace
