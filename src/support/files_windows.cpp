// The durable rename and the folder flush on Windows. See files.hpp and "What reaches the disk
// before what" in docs/ARCHITECTURE.md.
//
// NTFS journals its metadata, but a rename is on the disk only once its journal record is,
// and the renamed file's data may still be in the cache: the file is flushed (FlushFileBuffers)
// before the rename, and the rename asks for write-through (MOVEFILE_WRITE_THROUGH), so that the
// file system writes the move through to the disk instead of leaving it in its cache.
#include "support/files.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <system_error>

namespace support::files {
namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// Closes a handle of CreateFileW when it goes.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

[[noreturn]] void throw_last_error(const char* what, const fs::path& first,
                                   const fs::path& second) {
    const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
    throw fs::filesystem_error(what, first, second, error);
}

// Opened for writing (FlushFileBuffers wants it), shared every way so that no other opener
// of the file is in the way.
HANDLE open_for_flush(const fs::path& path, DWORD flags) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
}

}  // namespace

void atomic_replace(const fs::path& source, const fs::path& target) {
    {
        // A read-only source cannot be opened for writing: it is left to the caller's own
        // flush. A missing one fails in the rename below.
        const Handle file(open_for_flush(source, FILE_ATTRIBUTE_NORMAL));
        if (file.valid() && !::FlushFileBuffers(file.get())) {
            throw_last_error("cannot flush file", source, {});
        }
    }
    if (!::MoveFileExW(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw_last_error("cannot replace file", source, target);
    }
    sync_folder(folder_of(target));
}

void sync_folder(const fs::path& dir) noexcept {
    // A folder opens only with backup semantics; NTFS flushes its entries for a handle opened
    // for writing, which an account that may add files to the folder gets. Elsewhere (FAT,
    // a network share, an account without that right) the request is refused and nothing more
    // can be asked: atomic_replace's renames have asked for write-through already.
    const Handle folder(open_for_flush(dir, FILE_FLAG_BACKUP_SEMANTICS));
    if (folder.valid()) {
        (void)::FlushFileBuffers(folder.get());
    }
}

}  // namespace support::files
