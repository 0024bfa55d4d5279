// A value that several threads read and write whole: every get returns a copy taken under a
// lock of its own, every set replaces the value under that lock. No consistency between two
// Guarded values is promised.
#pragma once

#include <mutex>
#include <utility>

namespace support {

template <typename T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }

    void set(T value) {
        std::lock_guard<std::mutex> guard(lock_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex lock_;
    T value_{};
};

}  // namespace support
