// A second disk beside the power-cut harness's image: a tmpfs of a chosen size, mounted for
// the object's life on a folder of its own in the system temporary directory. It stands for a
// file system other than the install's (an update folder in a temporary directory of its own),
// which a cut of the image does not reach; a size smaller than what is written there makes it
// a full disk. Needs root, as the harness does.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "loop_disk.hpp"
#include "support/crypto.hpp"

namespace power_cut {

class OtherDisk {
  public:
    // `size` as tmpfs's size= option reads it ("768k", "16m").
    OtherDisk(std::string size, fs::path log)
        : dir_(fs::temp_directory_path() / ("qvix-other-disk-" + support::crypto::random_hex(6))),
          size_(std::move(size)),
          log_(std::move(log)) {
        fs::create_directories(dir_);
        run_command(
            {"mount", "-t", "tmpfs", "-o", "mode=0700,size=" + size_, "tmpfs", dir_.string()},
            log_);
    }
    ~OtherDisk() {
        (void)run_process({"umount", "-l", dir_.string()}, {}, log_);
        std::error_code ignored;
        fs::remove(dir_, ignored);
    }
    OtherDisk(const OtherDisk&) = delete;
    OtherDisk& operator=(const OtherDisk&) = delete;

    const fs::path& dir() const { return dir_; }

    // Room made on it, as an owner would free space: its content kept, its size raised.
    void make_room() const {
        run_command({"mount", "-o", "remount,size=64m", dir_.string()}, log_);
    }
    // Empty again, at its first size.
    void reset() const {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            fs::remove_all(entry.path());
        }
        run_command({"mount", "-o", "remount,size=" + size_, dir_.string()}, log_);
    }

  private:
    fs::path dir_;
    std::string size_;
    fs::path log_;
};

}  // namespace power_cut
