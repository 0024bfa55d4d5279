// SHA-256 of blocks hashed in place on a worker thread. See background_sha256.hpp.
#include "support/background_sha256.hpp"

#include <stdexcept>

namespace support::crypto {

// A `piece_size` of 0 leaves `pieces_` empty, and the worker and `finish` then skip the per-piece
// hashing.
BackgroundSha256::BackgroundSha256(std::uint64_t piece_size) {
    if (piece_size != 0)
        pieces_.emplace(piece_size);
}

BackgroundSha256::~BackgroundSha256() {
    {
        // Set under the mutex so the worker cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Not joinable when no block was ever submitted or `finish` has already joined it.
    if (worker_.joinable())
        worker_.join();
}

void BackgroundSha256::submit(std::string_view block) {
    if (finished_)
        throw std::logic_error("hash already finished");
    if (block.empty())
        return;
    if (!worker_.joinable())
        worker_ = std::thread([this] { _run(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(block);
    }
    changed_.notify_all();
}

void BackgroundSha256::wait_until_pending_at_most(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A failed worker returns with its block still in `pending_`, so without `failure_` here the
    // count might never fall and the caller would wait forever.
    changed_.wait(lock, [&] { return pending_.size() <= count || failure_; });
}

BackgroundSha256::Digests BackgroundSha256::finish() {
    if (finished_)
        throw std::logic_error("hash already finished");
    finished_ = true;
    // The queue must drain before `stopping_` is set: the worker tests that flag before taking a
    // block and would leave the rest unhashed.
    wait_until_pending_at_most(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
    // Read without the mutex because the worker has been joined.
    if (failure_)
        std::rethrow_exception(failure_);
    Digests digests;
    digests.whole = whole_.finish_hex();
    if (pieces_)
        digests.pieces = pieces_->finish_hex();
    return digests;
}

void BackgroundSha256::_run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !pending_.empty() || stopping_; });
        if (stopping_)
            return;  // finish_hex stops it only once nothing is pending
        const std::string_view block = pending_.front();
        // Hashing runs unlocked so that `submit` can queue more blocks meanwhile; only this thread
        // touches the hashers until it is joined.
        lock.unlock();
        try {
            whole_.update(block);
            if (pieces_)
                pieces_->update(block);
        } catch (...) {
            lock.lock();
            failure_ = std::current_exception();
            changed_.notify_all();
            return;
        }
        lock.lock();
        // Popped only once hashed: the caller may reuse a block's memory when it is gone.
        pending_.pop_front();
        changed_.notify_all();
    }
}

}  // namespace support::crypto
