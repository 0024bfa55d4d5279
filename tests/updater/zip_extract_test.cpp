// Unpacking update packages: safe member names, permission bits, refused archives.
#include "updater/zip_extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "update_fixtures.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// Exercises unpacking from single names up to whole archives. Tables and direct calls check the
// name and permission rules alone; the fixture then builds real ZIP files in a scratch folder,
// extracts them and inspects the result on disk. Refusal tests look at the error and also at what
// was left behind, because a late refusal could leave a partial payload.
struct NameCase {
    std::string name;
    std::optional<std::string> expected;  // nothing: refused
};

class MemberNames : public ::testing::TestWithParam<NameCase> {};

// An empty optional means refused, whereas an empty path is a valid result: "./" names the
// extraction root itself.
TEST_P(MemberNames, StayInsideTheExtractionRoot) {
    const NameCase& c = GetParam();
    const std::optional<fs::path> relative = updater::_safe_member_path(c.name);
    if (!c.expected) {
        EXPECT_EQ(relative, std::nullopt) << c.name;
        return;
    }
    ASSERT_TRUE(relative.has_value()) << c.name;
    EXPECT_EQ(relative->generic_string(), *c.expected) << c.name;
}

// Backslashes count as separators before the parts are judged, so "a\b.txt" becomes a/b.txt. Empty
// and "." parts vanish, while a ".." part is refused even when it would resolve inside the root,
// as in "a\..\x". "..version" passes because the whole part must be "..". A colon is refused at
// the drive position and later in the name, as is a tab.
INSTANTIATE_TEST_SUITE_P(
    Table, MemberNames,
    ::testing::Values(NameCase{"quarvix-server", "quarvix-server"},
                      NameCase{"data/ca-bundle.pem", "data/ca-bundle.pem"},
                      NameCase{"a/./b//c/", "a/b/c"}, NameCase{"a\\b.txt", "a/b.txt"},
                      NameCase{"..version", "..version"}, NameCase{"./", ""},
                      NameCase{"../x", std::nullopt}, NameCase{"a/../../x", std::nullopt},
                      NameCase{"a\\..\\x", std::nullopt}, NameCase{"/etc/passwd", std::nullopt},
                      NameCase{"\\Windows\\x", std::nullopt},
                      NameCase{"//server/share/x", std::nullopt}, NameCase{"C:\\x", std::nullopt},
                      NameCase{"c:x", std::nullopt}, NameCase{"file.txt:stream", std::nullopt},
                      NameCase{"tab\there", std::nullopt}));

// Set-uid, set-gid, sticky and the write bits of group and others are dropped: 01777 becomes 0755.
// Owner read is added, so 0111 becomes 0511. A recorded 0 means no mode and gives 0644. With the
// second argument true, 0700 is widened to 0755.
TEST(MemberPermissions, KeepTheRecordedBitsWithoutTheDangerousOnes) {
    using fs::perms;
    EXPECT_EQ(updater::_member_permissions(0755, false), static_cast<perms>(0755));
    EXPECT_EQ(updater::_member_permissions(0644, false), static_cast<perms>(0644));
    EXPECT_EQ(updater::_member_permissions(0700, false), static_cast<perms>(0700));
    EXPECT_EQ(updater::_member_permissions(04755, false), static_cast<perms>(0755));  // set-uid
    EXPECT_EQ(updater::_member_permissions(02755, false), static_cast<perms>(0755));  // set-gid
    EXPECT_EQ(updater::_member_permissions(01777, false), static_cast<perms>(0755));  // sticky, o+w
    EXPECT_EQ(updater::_member_permissions(0111, false), static_cast<perms>(0511));
    EXPECT_EQ(updater::_member_permissions(0, false), static_cast<perms>(0644));
    EXPECT_EQ(updater::_member_permissions(0700, true), static_cast<perms>(0755));
}

class ZipExtraction : public ::testing::Test {
  protected:
    fs::path archive() const { return scratch_ / "package.zip"; }
    // Neither level exists when a test starts, so extraction has to create both, and a missing
    // root afterwards proves that nothing was unpacked.
    fs::path root() const { return scratch_ / "work" / "payload"; }
    ScratchDir scratch_;
};

TEST_F(ZipExtraction, WritesFilesAndFoldersWithTheirBits) {
    // "tool" carries set-uid to show that the bit is lost on disk too, and "plain.txt" records no
    // mode, so it takes the default 0644.
    write_zip(archive(), {folder_member("bin/"), file_member("bin/quarvix-server", "node", 0755),
                          file_member("data/ca-bundle.pem", "ca", 0644),
                          file_member("tool", "s", 04755), ZipMember{"plain.txt", "p", 0}});

    updater::extract_zip_archive(archive(), root());

    EXPECT_EQ(read_bytes(root() / "bin" / "quarvix-server"), "node");
    EXPECT_EQ(read_bytes(root() / "data" / "ca-bundle.pem"), "ca");
    const auto mode = [&](const std::string& name) {
        // The mask keeps set-uid, set-gid and sticky as well as the rwx bits, so a surviving
        // special bit would fail the comparison.
        return fs::status(root() / name).permissions() & fs::perms::mask;
    };
    EXPECT_EQ(mode("bin/quarvix-server"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode("data/ca-bundle.pem"), static_cast<fs::perms>(0644));
    EXPECT_EQ(mode("tool"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode("plain.txt"), static_cast<fs::perms>(0644));
}

TEST_F(ZipExtraction, LargeMembersComeOutWhole) {
    // Five bytes past 3 MiB leaves a short tail after any power-of-two block size above four. The
    // pattern repeats every 253 bytes, out of step with such blocks, so a lost or swapped block
    // shows up.
    std::string big(3 * 1048576 + 5, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 % 253);
    }
    write_zip(archive(), {file_member("big.bin", big)});
    updater::extract_zip_archive(archive(), root());
    // A plain boolean keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(read_bytes(root() / "big.bin") == big);
}

TEST_F(ZipExtraction, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    const fs::path outside = scratch_ / "outside";
    // Most rows begin with a harmless member, so an extractor that checked members while writing
    // would already have created the root. The third row goes through a link to reach the outside
    // path; the last records a FIFO type.
    const std::vector<std::vector<ZipMember>> hostile = {
        {file_member("quarvix-server", "x"), file_member("../outside", "escaped")},
        {file_member("quarvix-server", "x"), file_member(outside.string(), "escaped")},
        {file_member("quarvix-server", "x"), link_member("link", outside.string()),
         file_member("link/inside", "escaped")},
        {link_member("quarvix-server", "/bin/sh")},
        {file_member("quarvix-server", "x"), ZipMember{"fifo", "", 0010644}},
    };
    for (const auto& members : hostile) {
        write_zip(archive(), members);
        EXPECT_THROW(updater::extract_zip_archive(archive(), root()), updater::ArchiveError)
            << members.back().name;
        EXPECT_FALSE(fs::exists(root())) << members.back().name;
        EXPECT_FALSE(fs::exists(outside)) << members.back().name;
    }
}

// Archives that would fill the disk: too many members, one member or all of them together
// larger than the bounds once inflated (zeros, a few KiB compressed). Each is refused from its
// declared sizes before anything is written.
TEST_F(ZipExtraction, ArchivesBeyondTheBoundsAreRefusedBeforeAnythingIsWritten) {
    // In order: at most 4 members, 1 MiB for one member, 2 MiB for all together.
    const updater::ExtractionLimits limits{4, 1024 * 1024, 2 * 1024 * 1024};
    // One byte over the single-member bound, while the next string meets it exactly. Two of those
    // plus "x" make 2097153 bytes, one above the total bound, without breaking either other bound.
    const std::string zeros(1024 * 1024 + 1, '\0');
    const std::string almost(1024 * 1024, '\0');
    struct BoundCase {
        std::string label;
        std::vector<ZipMember> members;
        std::string expected;
    };
    for (const BoundCase& c : {
             BoundCase{"members",
                       {file_member("a", "1"), file_member("b", "2"), file_member("c", "3"),
                        file_member("d", "4"), file_member("e", "5")},
                       "plus de 4 membres"},
             BoundCase{"one member", {file_member("quarvix-server", zeros)}, "« quarvix-server »"},
             BoundCase{"all members",
                       {file_member("a", almost), file_member("b", almost), file_member("c", "x")},
                       "le contenu décompressé"},
         }) {
        write_zip(archive(), c.members);
        // Shows that the archive itself is small, so its file size could not be the ground for
        // refusal.
        EXPECT_LT(fs::file_size(archive()), 64u * 1024) << c.label;
        try {
            updater::extract_zip_archive(archive(), root(), limits);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const updater::ArchiveError& error) {
            // The message tells which bound was hit; the exception type alone would let one
            // bound's refusal pass for another's.
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << c.label << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(root())) << c.label;
    }
    // Within the bounds, the same kind of archive comes out whole.
    write_zip(archive(), {file_member("a", almost), file_member("b", almost)});
    updater::extract_zip_archive(archive(), root(), limits);
    // Both members sit exactly on the single bound and together on the total, so the bounds are
    // inclusive.
    EXPECT_EQ(fs::file_size(root() / "b"), almost.size());
}

// A member whose headers understate its size: it stops once it inflates past what they say,
// instead of writing what the compressed stream holds.
TEST_F(ZipExtraction, AMemberThatInflatesPastItsDeclaredSizeStops) {
    const std::size_t real_size = 8 * 1024 * 1024;
    write_zip(archive(), {file_member("quarvix-server", std::string(real_size, '\0'))});
    std::string bytes = read_bytes(archive());
    // Writes the low byte first, as ZIP headers store numbers: 1000 becomes e8 03 00 00.
    const auto put_le32 = [&bytes](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    const std::uint32_t declared = 1000;
    ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    put_le32(22, declared);  // local header: uncompressed size
    // With a single member, the first central directory entry is the one to patch. Both headers
    // must state the same false size, or a mismatch between them could cause the failure instead.
    const std::size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    put_le32(central + 24, declared);  // central directory: uncompressed size
    write_bytes(archive(), bytes);

    try {
        updater::extract_zip_archive(archive(), root());
        ADD_FAILURE() << "extracted a member past its declared size";
    } catch (const updater::ArchiveError& error) {
        // The limit named is the declared 1000, not a general bound, which shows that the member's
        // own header caps its output.
        EXPECT_NE(std::string(error.what()).find("« quarvix-server » dépasse la limite de 1000"),
                  std::string::npos)
            << error.what();
    }
    const fs::path written = root() / "quarvix-server";
    // Unlike the refusals above, this one comes during inflation, so a partial file is tolerated
    // as long as it stays within the declared 1000 bytes.
    EXPECT_TRUE(!fs::exists(written) || fs::file_size(written) <= declared);
}

TEST_F(ZipExtraction, AFileThatIsNoArchiveFailsWithTheReadersError) {
    write_bytes(archive(), "not a zip archive at all");
    try {
        updater::extract_zip_archive(archive(), root());
        FAIL() << "read a file that is no archive";
    } catch (const updater::ArchiveError& error) {
        // An unreadable file raises the same ArchiveError as a refused archive, so the text is
        // what tells them apart.
        EXPECT_NE(std::string(error.what()).find("Archive de mise à jour illisible"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace update_test
