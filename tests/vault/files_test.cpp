// Owner-only exclusive files, atomic replacement and the temporary-file guard.
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/crypto.hpp"
#include "support/file_sequence_reader.hpp"

namespace {
namespace fs = std::filesystem;
using namespace support::files;

// An unreadable or missing file yields an empty string instead of an error, so comparing the
// result with non-empty text also proves that the file exists. Binary mode keeps Windows from
// translating line endings.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random suffix gives each test its own folder, so tests running at the same time
        // cannot see or delete each other's files.
        dir_ = fs::temp_directory_path() / ("qvix-files-test-" + support::crypto::random_hex(8));
        fs::create_directories(dir_ / "inner");
    }
    // Runs after the test body has returned, so its local readers and writers are already
    // destroyed; Windows refuses to delete a file that is still open.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FilesTest, ExclusiveFileIsOwnerOnlyAndNamedInsideItsFolder) {
    // The prefix carries separators and parent steps on purpose: joined to the folder as it
    // stands, it would lead out of "inner". The checks below want a single file name directly in
    // that folder, still starting with "qvix-".
    ExclusiveFile file = ExclusiveFile::create(dir_ / "inner", "qvix-../../x/", ".blob");
    file.write("hello");
    file.close();
    EXPECT_EQ(file.path().parent_path(), dir_ / "inner");
    const std::string name = file.path().filename().string();
    EXPECT_EQ(name.rfind("qvix-", 0), 0u) << name;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.substr(name.size() - 5), ".blob");
    EXPECT_EQ(read_text(file.path()), "hello");
#ifndef _WIN32
    // The mask drops the set-id and sticky bits, leaving the nine access bits to equal exactly
    // read and write for the owner.
    EXPECT_EQ(fs::status(file.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(FilesTest, CreateAtRefusesAnExistingFileOrLink) {
    // The unnamed stream is destroyed at the end of this statement, so "keep" is flushed and the
    // file closed before the next line runs.
    std::ofstream(dir_ / "taken") << "keep";
    EXPECT_THROW(ExclusiveFile::create_at(dir_ / "taken"), fs::filesystem_error);
    EXPECT_EQ(read_text(dir_ / "taken"), "keep");
#ifndef _WIN32
    // The link dangles: "elsewhere" does not exist. An open that followed the link would create
    // it, which the last check rules out.
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    EXPECT_THROW(ExclusiveFile::create_at(dir_ / "link"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
#endif
}

TEST_F(FilesTest, AtomicReplaceSwapsContentAndConsumesSource) {
    std::ofstream(dir_ / "target") << "old";
    std::ofstream(dir_ / "source") << "new";
    atomic_replace(dir_ / "source", dir_ / "target");
    EXPECT_EQ(read_text(dir_ / "target"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "source"));
}

// The durable rename in the shapes its callers use: over a file or into a free name, from a
// source the caller has flushed and closed, or from one whose mode keeps writers out (a copy of
// a read-only file: on Windows it cannot be opened for the second flush, and goes as it is).
TEST_F(FilesTest, AtomicReplaceLeavesTheNewBytesInEveryShape) {
    struct Shape {
        const char* label;
        bool target_exists;
        bool read_only_source;
    };
    for (const Shape shape :
         {Shape{"over a file", true, false}, Shape{"into a free name", false, false},
          Shape{"read-only source", true, true}}) {
        const fs::path target = dir_ / "target";
        // Every shape uses the same target name, so the previous round's file must go first. In
        // the first round there is none, and remove then returns false without throwing.
        fs::remove(target);
        if (shape.target_exists) {
            std::ofstream(target) << "old";
        }
        ExclusiveFile source = ExclusiveFile::create(dir_, "qvix-replace-", ".tmp");
        // Three MiB plus 7 bytes, so the content does not end on a round block size and a lost
        // tail would show.
        const std::string content(3 * 1024 * 1024 + 7, 'n');
        source.write(content);
        // This order makes the source one that its caller has flushed and closed; its mode is only
        // narrowed afterwards, once nothing more has to be written.
        source.sync();
        source.close();
        if (shape.read_only_source) {
            fs::permissions(source.path(), fs::perms::owner_read, fs::perm_options::replace);
        }
        atomic_replace(source.path(), target);
        EXPECT_EQ(read_text(target), content) << shape.label;
        EXPECT_FALSE(fs::exists(source.path())) << shape.label;
        // The target may have taken over the read-only mode of its source. Write access is given
        // back so that the file can be deleted on Windows too.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
}

TEST_F(FilesTest, AtomicReplaceOfAMissingSourceFailsAndLeavesTheTarget) {
    std::ofstream(dir_ / "target") << "old";
    EXPECT_THROW(atomic_replace(dir_ / "missing", dir_ / "target"), fs::filesystem_error);
    EXPECT_EQ(read_text(dir_ / "target"), "old");
}

TEST_F(FilesTest, GuardRemovesUnlessReleased) {
    std::ofstream(dir_ / "dropped") << "x";
    std::ofstream(dir_ / "kept") << "x";
    { TempFileGuard guard(dir_ / "dropped"); }
    {
        // Both guards end with their blocks, before the checks. Only this one is released first,
        // so its destructor leaves the file alone.
        TempFileGuard guard(dir_ / "kept");
        guard.release();
    }
    EXPECT_FALSE(fs::exists(dir_ / "dropped"));
    EXPECT_TRUE(fs::exists(dir_ / "kept"));
}

TEST_F(FilesTest, InputFileReadsInPiecesToTheEnd) {
    std::ofstream(dir_ / "data", std::ios::binary) << "abcdefg";
    InputFile in(dir_ / "data");
    char buffer[3];
    // Seven bytes through a 3-byte buffer come as 3, 3 and 1. A short count is not an error, and 0
    // marks the end.
    EXPECT_EQ(in.read(buffer, 3), 3u);
    EXPECT_EQ(in.read(buffer, 3), 3u);
    EXPECT_EQ(in.read(buffer, 3), 1u);
    EXPECT_EQ(in.read(buffer, 3), 0u);
    EXPECT_THROW(InputFile(dir_ / "absent"), fs::filesystem_error);
}

TEST_F(FilesTest, CopyFromTakesExactlyTheNextBytesOfTheSource) {
    std::string content(3 * 1048576 + 7, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1 MiB, so a block copied twice or
    // taken from a wrong MiB differs from the expected text.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 % 251);
    std::ofstream(dir_ / "source", std::ios::binary) << content;

    InputFile in(dir_ / "source");
    char skipped[5];
    // Moves the source to offset 5, so the copies must start from the reader's current position
    // and not from the start of the file.
    ASSERT_EQ(in.read(skipped, sizeof skipped), sizeof skipped);
    {
        ExclusiveFile first = ExclusiveFile::create_at(dir_ / "first");
        first.copy_from(in, 2 * 1048576);
        first.close();
    }
    {
        ExclusiveFile rest = ExclusiveFile::create_at(dir_ / "rest");
        // What is left: 3145735 - 5 - 2097152 = 1048578 bytes, two more than 1 MiB. The second
        // copy must carry on exactly where the first one stopped.
        rest.copy_from(in, content.size() - 5 - 2 * 1048576);
        rest.close();
    }
    EXPECT_EQ(read_text(dir_ / "first"), content.substr(5, 2 * 1048576));
    EXPECT_EQ(read_text(dir_ / "rest"), content.substr(5 + 2 * 1048576));

    // A source that ends first is an error, never a silently short copy.
    InputFile again(dir_ / "source");
    ExclusiveFile longer = ExclusiveFile::create_at(dir_ / "longer");
    EXPECT_THROW(longer.copy_from(again, content.size() + 1), fs::filesystem_error);
}

class FileSequence : public FilesTest {
  protected:
    // Sizes 3, 0 and 5, with the empty file in the middle. Each call rewrites all three files,
    // which also undoes changes a test made to them.
    FileSequenceReader three_files() {
        std::ofstream(dir_ / "a", std::ios::binary) << "abc";
        std::ofstream(dir_ / "empty", std::ios::binary);
        std::ofstream(dir_ / "b", std::ios::binary) << "defgh";
        return FileSequenceReader({dir_ / "a", dir_ / "empty", dir_ / "b"});
    }
    // Reads from the current position without rewinding. It stops at the first 0, so a reader
    // returning 0 at the empty file would lose "defgh".
    static std::string read_all(FileSequenceReader& reader, std::size_t capacity) {
        std::string out;
        std::string buffer(capacity, '\0');
        while (const std::size_t got = reader.read(buffer.data(), capacity))
            out.append(buffer.data(), got);
        return out;
    }
};

TEST_F(FileSequence, ReadsTheFilesAsOneStreamFromAnyOffset) {
    FileSequenceReader reader = three_files();
    EXPECT_EQ(reader.size(), 8u);
    // Capacity 3 ends exactly at the edge of the first file, 4 reaches across the empty one, and
    // 64 exceeds the whole stream.
    for (std::size_t capacity : {1u, 2u, 3u, 4u, 64u}) {
        reader.seek(0);
        EXPECT_EQ(read_all(reader, capacity), "abcdefgh") << capacity;
    }

    const std::string whole = "abcdefgh";
    // Offset 3 is the edge shared by all three files. Offset 8, the end itself, is still valid and
    // reads as nothing; 9 is refused below.
    for (std::uint64_t offset = 0; offset <= whole.size(); ++offset) {
        reader.seek(offset);
        EXPECT_EQ(read_all(reader, 3), whole.substr(offset)) << "from " << offset;
    }
    EXPECT_THROW(reader.seek(9), std::out_of_range);
}

// With digests, each file is hashed as it is read and its last bytes are withheld when it
// differs: what a reader hands over before failing never includes a whole altered file.
TEST_F(FileSequence, DigestsAreCheckedAsEachFileIsReadAndAnAlteredFilesLastByteWithheld) {
    // Called only for the files it writes; the reader it returns has no digests and is dropped.
    three_files();
    const std::string a = support::crypto::sha256_hex("abc");
    const std::string empty = support::crypto::sha256_hex("");
    const std::string b = support::crypto::sha256_hex("defgh");
    const std::string wrong = support::crypto::sha256_hex("autre");
    struct Case {
        const char* what;
        std::vector<std::string> digests;
        std::uint64_t from;
        std::string handed_over;  // before the failure, or the whole rest when none
        bool fails;
    };
    // Offsets 5 and 6 fall inside "defgh", yet its digest covers the skipped bytes too. The
    // differing empty file has no byte to withhold, so the failure comes after "abc" and before
    // "d".
    const std::vector<Case> cases = {
        {"all match", {a, empty, b}, 0, "abcdefgh", false},
        {"resumed inside a checked file", {a, empty, b}, 5, "fgh", false},
        {"last file differs", {a, empty, wrong}, 0, "abcdefg", true},
        {"first file differs", {wrong, empty, b}, 0, "ab", true},
        {"empty file differs", {a, wrong, b}, 0, "abc", true},
        {"resumed inside a file that differs", {a, empty, wrong}, 6, "g", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t capacity : {1u, 3u, 64u}) {
            FileSequenceReader reader({dir_ / "a", dir_ / "empty", dir_ / "b"}, c.digests,
                                      "Empreinte invalide.");
            reader.seek(c.from);
            std::string out;
            std::string buffer(capacity, '\0');
            std::string failure;
            try {
                while (const std::size_t got = reader.read(buffer.data(), capacity))
                    out.append(buffer.data(), got);
            } catch (const std::runtime_error& error) {
                failure = error.what();
            }
            EXPECT_EQ(failure, c.fails ? "Empreinte invalide." : "") << capacity;
            // A read that fails hands nothing over, so a large capacity may show less.
            if (!c.fails || capacity == 1) {
                EXPECT_EQ(out, c.handed_over) << capacity;
            } else {
                // Cutting the expected text to the length of the output accepts any prefix of it,
                // but not one byte more: "abcdefgh" against "abcdefg" still fails.
                EXPECT_EQ(out, c.handed_over.substr(0, out.size())) << capacity;
            }
        }
    }
    // Digests pair with files by position, so one path with two digests is refused on
    // construction.
    EXPECT_THROW(FileSequenceReader({dir_ / "a"}, {a, b}), std::invalid_argument);
}

TEST_F(FileSequence, AFileChangedAfterMeasuringFailsTheReadNamingIt) {
    FileSequenceReader reader = three_files();
    // The reader has already measured "b" as 5 bytes; only 2 remain on disk when it is read.
    std::ofstream(dir_ / "b", std::ios::binary | std::ios::trunc) << "de";  // now shorter
    std::string buffer(64, '\0');
    try {
        // This single call must get as far as "b" and throw. If it returned just "abc", the test
        // would fail on the next line.
        reader.read(buffer.data(), buffer.size());
        FAIL() << "a shortened file was read as if whole";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find((dir_ / "b").string()), std::string::npos)
            << error.what();
    }

    // Grown instead: only the measured bytes are sent.
    FileSequenceReader grown = three_files();
    // "b" now holds 8 bytes on disk, but the reader measured 5, so the stream must still end after
    // "h".
    std::ofstream(dir_ / "b", std::ios::binary | std::ios::app) << "XYZ";
    EXPECT_EQ(read_all(grown, 64), "abcdefgh");

    // Files are measured on construction, so an absent one fails here, before any read.
    EXPECT_THROW(FileSequenceReader({dir_ / "absent"}), fs::filesystem_error);
}

}  // namespace
