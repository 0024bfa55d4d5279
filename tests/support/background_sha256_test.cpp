// The whole-blob digest computed on a worker thread must be the digest of the bytes, in order,
// whatever the cut of the stream and however often the ring wraps or fills.
#include "support/background_sha256.hpp"

#include <gtest/gtest.h>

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

TEST(BackgroundSha256, DigestIsThatOfTheWholeStreamWhateverTheCutAndRing) {
    struct Case {
        std::size_t stream;
        std::size_t piece;
        std::size_t ring;
    };
    const std::vector<Case> cases = {
        {0, 1, 16},                              // nothing at all
        {1000, 1, 7},                            // byte by byte through a tiny ring
        {1000, 13, 7},                           // every piece larger than the ring
        {1000, 7, 7},                            // pieces the ring's exact size
        {3 * 1024 * 1024 + 5, 65536, 1 << 20},   // many wraps, pieces dividing the ring
        {3 * 1024 * 1024 + 5, 1 << 20, 1 << 20}, // pieces as large as the ring
        {5 * 1024 * 1024, 333333, BackgroundSha256::DEFAULT_RING_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream) + " bytes in pieces of " + std::to_string(c.piece) +
                     " through " + std::to_string(c.ring));
        const std::string bytes = stream_bytes(c.stream);
        BackgroundSha256 hash(c.ring);
        for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
            std::string piece = bytes.substr(at, c.piece);
            hash.update(piece);
            // The caller reuses its buffer at once: the ring must hold its own copy.
            piece.assign(piece.size(), '\xff');
        }
        EXPECT_EQ(hash.finish_hex(), digest_in_one_pass(bytes));
    }
}

TEST(BackgroundSha256, AFinishedHashTakesNothingMore) {
    BackgroundSha256 hash(64);
    hash.update("abc");
    EXPECT_EQ(hash.finish_hex(), digest_in_one_pass("abc"));
    EXPECT_THROW(hash.update("d"), std::logic_error);
    EXPECT_THROW(hash.finish_hex(), std::logic_error);
    BackgroundSha256 empty(64);
    EXPECT_EQ(empty.finish_hex(), digest_in_one_pass(""));
    EXPECT_THROW(empty.update("d"), std::logic_error);
}

// A store that fails part-way drops its writer without finishing: the worker must end and the
// destructor return, even with the ring full.
TEST(BackgroundSha256, AStreamAbandonedPartWayEndsItsWorker) {
    for (const std::size_t fed : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 22}) {
        BackgroundSha256 hash(4096);
        hash.update(stream_bytes(fed));
    }
    SUCCEED();
}

}  // namespace
}  // namespace support::crypto
