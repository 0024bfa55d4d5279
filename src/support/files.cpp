/*
 * Creates files that must not exist yet, fills them from memory or from another open file, and
 * flushes and closes them with every failure reported. Creation goes through an exclusive open, so
 * an existing file or link is never written through, and permissions are then narrowed to the
 * owner. The classes own plain C descriptors on both systems, with -1 meaning closed or moved
 * from. Closing a file never deletes it; removal by path is left to the temporary file guard.
 * Failures surface as filesystem_error carrying an errno value, which the Windows branch derives
 * from the system's own error codes.
 */
#include "support/files.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/crypto.hpp"
#include "support/disk_flush.hpp"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

#include "support/windows_acl.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace support::files {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
// The callers decide by errno on both systems: EEXIST in particular makes `ExclusiveFile::create`
// try another name. Codes not listed become EIO.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        default:
            return EIO;
    }
}

// A C runtime descriptor over a handle of CreateFileW (-1 with errno set on failure). The
// files are shared for deletion and renaming, as on POSIX systems: a file still open may be
// removed or renamed over (its name goes; the open file stays readable until closed).
int descriptor_of(HANDLE handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return -1;
    }
    // On success the descriptor owns the handle, and closing it closes both; only on failure must
    // the handle be closed separately.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

// CREATE_NEW fails on anything already there, a link included; the file is owner-only from
// its creation on.
int open_exclusive(const fs::path& path) {
    windows_acl::OwnerOnlySecurity security(false);
    return descriptor_of(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
        _O_WRONLY);
}

int open_for_reading(const fs::path& path) {
    return descriptor_of(::CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
                         _O_RDONLY);
}

int close_fd(int fd) {
    return ::_close(fd);
}
#else
// O_EXCL with O_CREAT refuses any existing name, even a dangling link. Mode 0600 applies from
// creation, so the file is never open to others, not even before `secure_file` runs.
int open_exclusive(const fs::path& path) {
    return ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
}
int close_fd(int fd) {
    return ::close(fd);
}
#endif

constexpr int CREATE_ATTEMPTS = 8;
constexpr std::size_t RANDOM_NAME_BYTES = 16;

// Takes the error as an argument so that callers can save errno before another call overwrites it.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

// Best effort: a failure is dropped and the folder keeps the permissions it had. On POSIX the mode
// is replaced by 0700, not merely reduced.
void secure_dir(const fs::path& dir) noexcept {
#ifndef _WIN32
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
#else
    (void)windows_acl::restrict_to_owner(dir, true);
#endif
}

void secure_file(const fs::path& file) noexcept {
#ifndef _WIN32
    std::error_code ignored;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ignored);
#else
    (void)windows_acl::restrict_to_owner(file, false);
#endif
}

// Replaces each separator, dot or control byte by one underscore, so the length stays the same and
// the result cannot leave its folder: "../a.b" becomes "___a_b".
std::string safe_name_part(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the `<
        // 0x20` test and turn UTF-8 letters into underscores.
        const auto byte = static_cast<unsigned char>(c);
        const bool unsafe =
            c == '/' || c == '\\' || c == ':' || c == '.' || byte < 0x20 || byte == 0x7F;
        out.push_back(unsafe ? '_' : c);
    }
    return out;
}

ExclusiveFile ExclusiveFile::create(const fs::path& dir, std::string_view prefix,
                                    std::string_view suffix) {
    const std::string safe_prefix = safe_name_part(prefix);
    // The suffix keeps its extension dot, which cannot form ".." next to the random part.
    std::string safe_suffix;
    // Filtered one character at a time so that only dots escape the replacement: ".a/b" becomes
    // ".a_b".
    for (char c : suffix) {
        safe_suffix += c == '.' ? std::string(".") : safe_name_part(std::string_view(&c, 1));
    }
    int last_error = EEXIST;
    fs::path candidate;
    // Only a name already taken is worth another random name; any other error, such as a missing
    // folder, would recur and ends the loop at once.
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        candidate = dir / (safe_prefix + crypto::random_hex(RANDOM_NAME_BYTES) + safe_suffix);
        const int fd = open_exclusive(candidate);
        if (fd >= 0) {
            ExclusiveFile file(candidate, fd);
            secure_file(candidate);  // a restrictive umask aside, make the mode exact
            return file;
        }
        last_error = errno;
        if (last_error != EEXIST)
            break;
    }
    throw_errno("cannot create temporary file", candidate, last_error);
}

// The name is the caller's, used as given, so there is no retry: an existing file is an error.
ExclusiveFile ExclusiveFile::create_at(const fs::path& path) {
    const int fd = open_exclusive(path);
    if (fd < 0)
        throw_errno("cannot create file", path, errno);
    ExclusiveFile file(path, fd);
    secure_file(path);
    return file;
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then lose it.
    if (this != &other) {
        if (fd_ >= 0)
            (void)close_fd(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// A close error is lost here, since a destructor must not throw; call `close` first to learn of
// it.
ExclusiveFile::~ExclusiveFile() {
    if (fd_ >= 0)
        (void)close_fd(fd_);
}

void ExclusiveFile::write(const void* data, std::size_t size) {
    if (fd_ < 0)
        throw_errno("write on a closed file", path_, EBADF);
    const auto* bytes = static_cast<const char*>(data);
    // One call may take only part of the data, so the loop advances by what was written until
    // nothing is left.
    while (size > 0) {
#ifdef _WIN32
        // `_write` returns an int, so a piece is capped at 1 GiB to keep the count representable.
        const unsigned piece = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int written = ::_write(fd_, bytes, piece);
#else
        const ssize_t written = ::write(fd_, bytes, size);
#endif
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("cannot write file", path_, errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void ExclusiveFile::copy_from(InputFile& source, std::uint64_t length) {
    if (fd_ < 0)
        throw_errno("write on a closed file", path_, EBADF);
#ifdef __linux__
    // In-kernel copy; a file system or kernel that cannot do it answers on the first call, and
    // the buffered copy below takes over from where it stopped.
    while (length > 0) {
        const std::size_t piece = length > (std::uint64_t{1} << 30)
                                      ? std::size_t{1} << 30
                                      : static_cast<std::size_t>(length);
        // Null offsets make the kernel use and advance both descriptors' own positions, which is
        // what lets the buffered loop carry on with the remaining `length`.
        const ssize_t copied = ::copy_file_range(source.fd_, nullptr, fd_, nullptr, piece, 0);
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EPERM)
                break;
            throw_errno("cannot copy file", path_, errno);
        }
        // Zero means the source has ended while bytes are still owed; without the throw the loop
        // would never finish.
        if (copied == 0)
            throw_errno("file ended before the expected size", source.path_, EIO);
        length -= static_cast<std::uint64_t>(copied);
    }
#endif
    // No buffer is allocated when the kernel has already copied everything.
    std::string buffer(length > 0 ? crypto::FILE_CHUNK_SIZE : 0, '\0');
    while (length > 0) {
        // With 2.5 MiB left the reads ask for 1 MiB, 1 MiB and 0.5 MiB, so nothing beyond `length`
        // is taken from the source.
        const std::size_t want =
            length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
        const std::size_t got = source.read(buffer.data(), want);
        if (got == 0)
            throw_errno("file ended before the expected size", source.path_, EIO);
        write(buffer.data(), got);
        length -= got;
    }
}

void ExclusiveFile::sync() {
    if (fd_ < 0)
        throw_errno("sync on a closed file", path_, EBADF);
    if (const int error = disk_flush::flush_descriptor(fd_); error != 0)
        throw_errno("cannot flush file", path_, error);
}

void ExclusiveFile::close() {
    if (fd_ < 0)
        return;
    const int fd = fd_;
    // Cleared before the close so that neither a second call nor the destructor closes the same
    // number again, even when this close throws; the system may have given it to another file by
    // then.
    fd_ = -1;
    if (close_fd(fd) != 0 && errno != EINTR)
        throw_errno("cannot close file", path_, errno);
}

InputFile::InputFile(const fs::path& path) : path_(path) {
#ifdef _WIN32
    fd_ = open_for_reading(path);
#else
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd_ < 0)
        throw_errno("cannot open file", path, errno);
}

InputFile::InputFile(InputFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

InputFile::~InputFile() {
    if (fd_ >= 0)
        (void)close_fd(fd_);
}

// Fills the whole buffer unless the file ends first, so a result smaller than `size` means the end
// of the file and 0 means nothing was left.
std::size_t InputFile::read(void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < size) {
#ifdef _WIN32
        const std::size_t left = size - total;
        const int got = ::_read(fd_, bytes + total,
                                left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left));
#else
        const ssize_t got = ::read(fd_, bytes + total, size - total);
#endif
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("cannot read file", path_, errno);
        }
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

TempFileGuard::~TempFileGuard() {
    if (released_ || path_.empty())
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    fs::remove(path_, ignored);
}

}  // namespace support::files
