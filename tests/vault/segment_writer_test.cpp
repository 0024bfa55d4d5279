// How the segment writer gets a received blob's pieces to the disk: each through the very
// descriptor it was written with, while that descriptor is still open (a descriptor opened
// afterwards may never hear of a write-back error), with few descriptors open at once.
#include "vault/segment_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

#include "common/portable.hpp"

namespace {
namespace fs = std::filesystem;
using support::files::ExclusiveFile;
using vault::SegmentWriter;

constexpr std::uint64_t SEGMENT = 256 * 1024;

// One call of a flush function, as the file stood then.
struct Seen {
    fs::path path;
    bool open = false;
    std::uint64_t size_through_descriptor = 0;  // what the descriptor itself says
    bool same_file_as_path = false;             // the descriptor is that path's file
};

Seen look_at(ExclusiveFile& file) {
    Seen seen{file.path(), file.is_open()};
    if (!file.is_open()) {
        return seen;
    }
    struct stat through_descriptor {};
    struct stat through_path {};
    if (::fstat(file.descriptor(), &through_descriptor) == 0 &&
        ::stat(file.path().string().c_str(), &through_path) == 0) {
        seen.size_through_descriptor = static_cast<std::uint64_t>(through_descriptor.st_size);
#ifdef _WIN32
        seen.same_file_as_path = true;  // no inode numbers to compare
#else
        seen.same_file_as_path = through_descriptor.st_ino == through_path.st_ino &&
                                 through_descriptor.st_dev == through_path.st_dev;
#endif
    }
    return seen;
}

// The staging files this process holds open now (Linux; 0 elsewhere).
std::size_t open_staging_descriptors(const fs::path& staging) {
    std::size_t count = 0;
#ifdef __linux__
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == staging) {
            ++count;
        }
    }
#else
    (void)staging;
#endif
    return count;
}

struct FlushCase {
    const char* label;
    bool segmented;
};

void PrintTo(const FlushCase& c, std::ostream* out) {
    *out << c.label;
}

class SegmentWriterFlushes : public ::testing::TestWithParam<FlushCase> {
  protected:
    // The real flushes, watched.
    SegmentWriter::Flushes watched() {
        return SegmentWriter::Flushes{
            [this](ExclusiveFile& file) {
                most_open_ = std::max(most_open_, open_staging_descriptors(staging()));
                SegmentWriter::system_flushes().start_writeback(file);
            },
            [this](ExclusiveFile& file) {
                most_open_ = std::max(most_open_, open_staging_descriptors(staging()));
                flushed_.push_back(look_at(file));
                SegmentWriter::system_flushes().flush(file);
            }};
    }
    fs::path staging() const { return scratch_.path(); }

    test_support::TemporaryFolder scratch_{"qvix-segment-test-"};
    std::vector<Seen> flushed_;
    std::size_t most_open_ = 0;
};

TEST_P(SegmentWriterFlushes, EveryFileIsFlushedThroughItsOwnOpenDescriptorBeforeSealReturns) {
    const FlushCase c = GetParam();
    // Seven and a half segments, fed in pieces that straddle the segment boundaries.
    const std::string blob(static_cast<std::size_t>(SEGMENT * 15 / 2), 'q');
    SegmentWriter writer(staging(), SEGMENT, watched());
    for (std::size_t at = 0; at < blob.size(); at += 100003) {
        writer.write(std::string_view(blob).substr(at, 100003));
    }
    writer.seal(c.segmented);

    const std::vector<SegmentWriter::Piece>& pieces = writer.pieces();
    ASSERT_EQ(pieces.size(), c.segmented ? 8u : 1u) << c.label;
    std::map<fs::path, int> flushes_of;
    for (const Seen& seen : flushed_) {
        ++flushes_of[seen.path];
        EXPECT_TRUE(seen.open) << c.label << ": " << seen.path << " flushed after its close";
        EXPECT_TRUE(seen.same_file_as_path) << c.label << ": " << seen.path;
    }
    for (const SegmentWriter::Piece& piece : pieces) {
        EXPECT_EQ(flushes_of[piece.path], 1) << c.label << ": " << piece.path;
        EXPECT_EQ(fs::file_size(piece.path), piece.size_bytes) << c.label;
    }
    // The last flush of each kept file saw it whole, through its descriptor.
    for (const SegmentWriter::Piece& piece : pieces) {
        const auto last = std::find_if(flushed_.rbegin(), flushed_.rend(),
                                       [&](const Seen& seen) { return seen.path == piece.path; });
        ASSERT_NE(last, flushed_.rend()) << c.label;
        EXPECT_EQ(last->size_through_descriptor, piece.size_bytes) << c.label << ": " << piece.path;
    }
#ifdef __linux__
    // The first piece, the one being filled and two awaiting their flush.
    EXPECT_GT(most_open_, 1u) << c.label;
    EXPECT_LE(most_open_, 4u) << c.label;
#endif
    EXPECT_EQ(open_staging_descriptors(staging()), 0u) << c.label;
}

INSTANTIATE_TEST_SUITE_P(BothForms, SegmentWriterFlushes,
                         ::testing::Values(FlushCase{"segmented", true},
                                           FlushCase{"kept whole", false}),
                         [](const auto& info) {
                             return info.param.segmented ? "Segmented" : "Whole";
                         });

// A flush that fails fails the seal, and the writer leaves nothing behind.
TEST(SegmentWriterFlushFailure, FailsTheSealAndLeavesNoStagingFile) {
    test_support::TemporaryFolder scratch("qvix-segment-test-");
    int flushes = 0;
    {
        SegmentWriter writer(
            scratch.path(), SEGMENT,
            SegmentWriter::Flushes{[](ExclusiveFile&) {},
                                   [&](ExclusiveFile& file) {
                                       if (++flushes == 2) {
                                           throw fs::filesystem_error(
                                               "cannot flush file", file.path(),
                                               std::make_error_code(std::errc::io_error));
                                       }
                                   }});
        writer.write(std::string(static_cast<std::size_t>(SEGMENT * 3), 'q'));
        EXPECT_THROW(writer.seal(true), fs::filesystem_error);
        EXPECT_FALSE(writer.sealed());
    }
    EXPECT_EQ(flushes, 2);
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
