// SHA-256 of a stream and of each of its consecutive pieces of a given size, computed on a
// worker thread while the caller goes on with the same bytes (a store writes them to disk
// meanwhile). The caller hands over blocks in stream order
// without copying them: the worker hashes each in place, so a block's memory must stay
// unchanged until the worker is done with it (`wait_until_pending_at_most`). The caller
// decides how many blocks may be in flight, and so bounds the memory.
//
// Thread-safety: every member is called from one thread (the owner's); the worker is private.
// The destructor stops the worker (without hashing what is left) before it returns, so the
// blocks' memory may be released right after.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/crypto.hpp"

namespace support::crypto {

class BackgroundSha256 {
  public:
    struct Digests {
        // The whole stream's, lower-case hexadecimal.
        std::string whole;
        // One per non-empty piece, in stream order (none for an empty stream or a piece size
        // of 0).
        std::vector<std::string> pieces;
    };

    // `piece_size` 0: the whole stream's digest only.
    explicit BackgroundSha256(std::uint64_t piece_size = 0);
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Appends `block` to the stream; its bytes are read later, on the worker. Throws
    // std::logic_error after `finish_hex`.
    void submit(std::string_view block);
    // Waits until at most `count` submitted blocks are still to be hashed: the memory of the
    // others may be reused.
    void wait_until_pending_at_most(std::size_t count);
    // Waits until every block is hashed and returns the digests. Call once. Rethrows what the
    // hash itself threw, if it did.
    Digests finish();

  private:
    void _run();

    Sha256Hasher whole_;
    std::optional<PieceSha256> pieces_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Blocks submitted and not yet hashed, oldest first; the front is being hashed.
    std::deque<std::string_view> pending_;
    bool stopping_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    // Started at the first block: a stream of none costs no thread.
    std::thread worker_;
};

}  // namespace support::crypto
