// SHA-256 of a stream, computed on a worker thread while the caller goes on with the bytes (a
// store writes them to disk meanwhile). `update` copies the bytes into a ring of fixed size and
// returns; the worker hashes what the ring holds. When the ring is full, `update` waits for the
// worker: memory stays bounded by the ring whatever the stream's length, and a caller faster
// than the hash is slowed to its pace.
//
// Thread-safety: `update` and `finish_hex` are called from one thread (the owner's); the
// worker is private. The destructor stops the worker without waiting for the ring to drain.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/crypto.hpp"

namespace support::crypto {

class BackgroundSha256 {
  public:
    static constexpr std::size_t DEFAULT_RING_BYTES = 2 * 1024 * 1024;

    explicit BackgroundSha256(std::size_t ring_bytes = DEFAULT_RING_BYTES);
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Adds `bytes` to the stream; the caller may reuse their memory on return. Throws
    // std::logic_error after `finish_hex`, and what the hash itself threw, if it did.
    void update(std::string_view bytes);
    // Waits until every byte is hashed and returns the lower-case hexadecimal digest. Call once.
    std::string finish_hex();

  private:
    void _run();
    // Starts the worker and allocates the ring at the first byte: an empty stream costs neither.
    void _start();

    const std::size_t capacity_;
    std::unique_ptr<char[]> ring_;
    Sha256Hasher hasher_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Bytes copied in and bytes hashed since the start; the ring holds [hashed_, copied_).
    std::uint64_t copied_ = 0;
    std::uint64_t hashed_ = 0;
    bool finishing_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace support::crypto
