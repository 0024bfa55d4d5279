// The digests computed on a worker thread must be those of the blocks, in the order given, however many are in flight, and the worker must be done with a block before
// the caller is told it may reuse it.
#include "support/background_sha256.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace support::crypto {
namespace {

std::string stream_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) % 256);
    return bytes;
}

std::string digest_in_one_pass(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

// As a store uses it: a few buffers taken in turn, each refilled only once the worker is done
// with it, and scribbled over as soon as it is free, so a block hashed late shows.
TEST(BackgroundSha256, DigestIsThatOfTheBlocksInOrderWhateverIsInFlight) {
    struct Case {
        std::size_t stream;
        std::size_t block;
        std::size_t buffers;
    };
    const std::vector<Case> cases = {
        {0, 16, 2},                   // nothing at all
        {1, 16, 2},                   // one short block
        {1000, 1, 2},                 // byte by byte
        {1000, 7, 1},                 // one buffer: each block waited for
        {3 * 1024 * 1024 + 5, 65536, 2},
        {5 * 1024 * 1024, 1 << 20, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream) + " bytes in blocks of " + std::to_string(c.block) +
                     " through " + std::to_string(c.buffers) + " buffers");
        const std::string bytes = stream_bytes(c.stream);
        std::vector<std::string> buffers(c.buffers, std::string(c.block, '\0'));
        BackgroundSha256 hash;
        std::size_t turn = 0;
        for (std::size_t at = 0; at < bytes.size(); at += c.block, ++turn) {
            std::string& buffer = buffers[turn % c.buffers];
            const std::size_t size = std::min(c.block, bytes.size() - at);
            buffer.assign(bytes, at, size);
            hash.submit(buffer);
            // The next buffer is reused once at most the others are still pending.
            hash.wait_until_pending_at_most(c.buffers - 1);
            buffers[(turn + 1) % c.buffers].assign(c.block, '\xff');
        }
        EXPECT_EQ(hash.finish().whole, digest_in_one_pass(bytes));
    }
}

// The pieces' digests are cut at the piece size whatever the blocks' cut, as a store cuts its
// segments.
TEST(BackgroundSha256, PiecesAreCutAtThePieceSizeWhateverTheBlocks) {
    struct Case {
        std::size_t stream;
        std::size_t block;
        std::uint64_t piece;
    };
    const std::vector<Case> cases = {
        {0, 16, 10},     // no piece at all
        {10, 3, 10},     // exactly one piece
        {25, 7, 10},     // a short last piece, blocks straddling the cuts
        {40, 40, 10},    // one block of four pieces
        {1 << 20, 1000, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream) + " bytes, pieces of " + std::to_string(c.piece));
        const std::string bytes = stream_bytes(c.stream);
        BackgroundSha256 hash(c.piece);
        for (std::size_t at = 0; at < bytes.size(); at += c.block) {
            hash.submit(std::string_view(bytes).substr(at, c.block));
        }
        const BackgroundSha256::Digests digests = hash.finish();
        std::vector<std::string> expected;
        for (std::size_t at = 0; at < bytes.size(); at += c.piece)
            expected.push_back(digest_in_one_pass(std::string_view(bytes).substr(at, c.piece)));
        EXPECT_EQ(digests.pieces, expected);
        EXPECT_EQ(digests.whole, digest_in_one_pass(bytes));
    }
}

TEST(BackgroundSha256, AFinishedHashTakesNothingMore) {
    const std::string abc = "abc";
    BackgroundSha256 hash;
    hash.submit(abc);
    EXPECT_EQ(hash.finish().whole, digest_in_one_pass("abc"));
    EXPECT_THROW(hash.submit(abc), std::logic_error);
    EXPECT_THROW(hash.finish(), std::logic_error);
}

// A store that fails part-way drops its writer without finishing: the worker must stop and the
// destructor return with blocks still pending.
TEST(BackgroundSha256, AStreamAbandonedPartWayEndsItsWorker) {
    const std::string block = stream_bytes(1 << 20);
    for (const int blocks : {0, 1, 8}) {
        BackgroundSha256 hash;
        for (int i = 0; i < blocks; ++i)
            hash.submit(block);
    }
    SUCCEED();
}

}  // namespace
}  // namespace support::crypto
