// A real write failure on demand: while a FileSizeLimit lives, writing any file of this
// process beyond the given size fails with EFBIG (the superuser included), the way a full disk
// fails a write. SIGXFSZ is ignored meanwhile so that the failure is an error, not a signal.
// Affects every thread of the process: hold it only around the operation under test.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace test_support {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace test_support
