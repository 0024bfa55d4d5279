// File helpers for data the node must keep to itself: owner-only modes, exclusively created
// temporary files, atomic replacement by rename, and a guard that removes a temporary file
// unless the work that created it succeeds. The durable rename and the folder flush differ per
// system (files_posix.cpp / files_windows.cpp); the rest is shared (files.cpp).
//
// Contract: owner-only modes are 0700 for folders and 0600 for files on systems other than
// Windows; on Windows the same is a protected DACL that lets only the process's account in
// (support/windows_acl.hpp). A failure to set them is ignored. Temporary files are created
// with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 (CreateFileW with CREATE_NEW and the owner-only
// DACL on Windows), so an existing file or link is never opened; their names cannot leave the
// given folder. Failures are thrown as
// std::filesystem::filesystem_error carrying the system's text and the path.
//
// Thread-safety: every function may be called from several threads; one ExclusiveFile or
// TempFileGuard object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace support::files {

// Mode 0700 on a folder / 0600 on a file (the owner-only DACL on Windows); failures ignored.
void secure_dir(const std::filesystem::path& dir) noexcept;
void secure_file(const std::filesystem::path& file) noexcept;

// `text` made safe as part of a file name: path separators ('/', '\\'), ':' , '.' and control
// characters are replaced by '_', so the part can never name another folder or "..".
std::string safe_name_part(std::string_view text);

// A new file created exclusively and owner-only, open for writing. The descriptor is closed on
// destruction (errors ignored there: call close() to see them). The file itself is never
// removed by this object; pair it with TempFileGuard for that.
class InputFile;

class ExclusiveFile {
  public:
    // Creates `dir` / (prefix + 32 random hexadecimal characters + suffix); prefix and suffix
    // pass through safe_name_part. Retries a few times on a name collision.
    static ExclusiveFile create(const std::filesystem::path& dir, std::string_view prefix,
                                std::string_view suffix);
    // Creates exactly `path`, failing (EEXIST) when anything, a link included, is there.
    static ExclusiveFile create_at(const std::filesystem::path& path);

    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;
    ~ExclusiveFile();

    const std::filesystem::path& path() const { return path_; }
    bool is_open() const { return fd_ >= 0; }

    // Writes every byte (retrying short writes and interruptions).
    void write(const void* data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Appends the next `length` bytes of `source` (from its current position, which moves on).
    // Where the system can, the kernel copies them without passing through this process
    // (copy_file_range); elsewhere they go through a 1 MiB buffer. Throws when `source` ends
    // before `length` bytes.
    void copy_from(InputFile& source, std::uint64_t length);
    // Flushes the content to stable storage through this file's own descriptor, the one it
    // was written with: a write-back error the system met since is reported here (a
    // descriptor opened later may never see it). Call it before close() for data that must
    // survive a crash.
    void sync();
    void close();
    // The open descriptor (a C runtime one on Windows), for a system request this class does
    // not make itself, such as a write-back hint; -1 once closed. It stays this object's.
    int descriptor() const { return fd_; }

  private:
    ExclusiveFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// A file open for reading in binary, read piece by piece; closed on destruction.
class InputFile {
  public:
    explicit InputFile(const std::filesystem::path& path);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Reads up to `size` bytes; fewer only at the end of the file, 0 once it is reached.
    std::size_t read(void* buffer, std::size_t size);

  private:
    friend class ExclusiveFile;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Replaces `target` by `source` in one atomic rename: readers see the old or the new file,
// never a partial one. The caller flushes the source through its own descriptor before it
// closes it (ExclusiveFile::sync). Here the source is flushed once more by name, so that what
// was changed after the close (its mode, its times) is on stable storage too, then renamed
// over the target, then the folder is flushed (sync_folder). A failed flush of the source
// throws before the rename; a source that cannot be opened for that second flush (a mode or a
// read-only attribute that keeps the process out) is renamed on the strength of the caller's
// own flush. On Windows the flush is FlushFileBuffers and the rename MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which asks the file system to write the
// move through to the disk. On failure the target is untouched and the source is left in place
// for the caller to remove.
void atomic_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Flushes a folder's entries to stable storage, so that files created or renamed into it
// survive a crash; failures only weaken durability and are ignored. POSIX: the flush of
// disk_flush.hpp on the folder (fsync; F_FULLFSYNC on macOS). Windows: FlushFileBuffers on the folder opened for writing with backup semantics,
// which NTFS honours for the accounts allowed to; where it is refused there is nothing more to
// ask, and the write-through of atomic_replace's rename and the file system's metadata journal
// stand instead.
void sync_folder(const std::filesystem::path& dir) noexcept;

// Removes the file on destruction unless release() was called. Removal errors are ignored.
class TempFileGuard {
  public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFileGuard();
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Keeps the file: it now belongs to someone else (or is gone already).
    void release() { released_ = true; }

  private:
    std::filesystem::path path_;
    bool released_ = false;
};

}  // namespace support::files
