// SHA-256 on a worker thread, fed through a bounded ring. See background_sha256.hpp.
#include "support/background_sha256.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace support::crypto {
namespace {
// The most the worker hashes between two looks at the ring: it hands room back to the caller
// in pieces this size rather than only once the ring is empty.
constexpr std::size_t kHashStepBytes = 256 * 1024;
}  // namespace

BackgroundSha256::BackgroundSha256(std::size_t ring_bytes) : capacity_(ring_bytes) {
    if (capacity_ == 0)
        throw std::invalid_argument("ring of 0 bytes");
}

BackgroundSha256::~BackgroundSha256() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void BackgroundSha256::_start() {
    ring_ = std::make_unique<char[]>(capacity_);
    worker_ = std::thread([this] { _run(); });
}

void BackgroundSha256::update(std::string_view bytes) {
    if (bytes.empty())
        return;
    if (!worker_.joinable()) {
        if (finishing_)
            throw std::logic_error("hash already finished");
        _start();
    }
    while (!bytes.empty()) {
        std::size_t offset = 0;
        std::size_t take = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] {
                return copied_ - hashed_ < capacity_ || failure_ || finishing_;
            });
            if (failure_)
                std::rethrow_exception(failure_);
            if (finishing_)
                throw std::logic_error("hash already finished");
            offset = static_cast<std::size_t>(copied_ % capacity_);
            const std::size_t room = capacity_ - static_cast<std::size_t>(copied_ - hashed_);
            take = std::min({bytes.size(), room, capacity_ - offset});
        }
        // The worker reads only below `copied_`, so this span is the caller's until published.
        std::memcpy(ring_.get() + offset, bytes.data(), take);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            copied_ += take;
        }
        changed_.notify_all();
        bytes.remove_prefix(take);
    }
}

std::string BackgroundSha256::finish_hex() {
    if (worker_.joinable()) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (finishing_)
                throw std::logic_error("hash already finished");
            finishing_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return hashed_ == copied_ || failure_; });
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
        ring_.reset();
        if (failure_)
            std::rethrow_exception(failure_);
    } else if (finishing_) {
        throw std::logic_error("hash already finished");
    }
    finishing_ = true;
    return hasher_.finish_hex();
}

void BackgroundSha256::_run() {
    while (true) {
        std::size_t offset = 0;
        std::size_t take = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return copied_ > hashed_ || stopping_; });
            if (stopping_ && copied_ == hashed_)
                return;
            if (stopping_ && !finishing_)
                return;  // the owner gave up on the stream: no need to hash the rest
            offset = static_cast<std::size_t>(hashed_ % capacity_);
            take = std::min({static_cast<std::size_t>(copied_ - hashed_), capacity_ - offset,
                             kHashStepBytes});
        }
        try {
            hasher_.update(ring_.get() + offset, take);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = std::current_exception();
            changed_.notify_all();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hashed_ += take;
        }
        changed_.notify_all();
    }
}

}  // namespace support::crypto
