// Confined access below the storage root on POSIX systems: every folder on the way is opened
// with openat(O_DIRECTORY | O_NOFOLLOW) from the one before it, the file with
// openat(O_NOFOLLOW | O_NONBLOCK) (a FIFO planted there cannot block the agent), and removals
// use unlinkat on the folder that was opened so. See confined_files.hpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "storage/confined_files.hpp"
#include "support/file_descriptor.hpp"

namespace tunnel_client::confined {

namespace fs = std::filesystem;

namespace {

// The error number arrives as an argument, so a caller can save errno before a later call such as
// fstatat overwrites it.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Unlike a missing file, a link is reported by exception, so callers cannot mistake it for "not
// there".
[[noreturn]] void refuse() {
    throw std::runtime_error(std::string(OUTSIDE_STORAGE_ROOT_MESSAGE));
}

// Systems report different errors when O_NOFOLLOW meets a link (with O_DIRECTORY, Linux gives
// ENOTDIR rather than ELOOP), so errno alone cannot tell a link from a plain file. A failed
// fstatat counts as "not a link".
bool is_link(int dir_fd, const std::string& name) {
    struct stat facts {};
    return ::fstatat(dir_fd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(facts.st_mode);
}

// The folder that holds the last component, opened from the root without following links;
// an empty descriptor when a folder on the way is missing.
support::FileDescriptor open_parent(const fs::path& root,
                                    const std::vector<std::string>& components) {
    // The root is opened without O_NOFOLLOW: it may itself be a link, and the ban on links starts
    // with the first component below it.
    support::FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        throw_errno("cannot open the storage root", root, errno);
    }
    // Stops before the last component, which is left to the caller. For {"a", "b", "c"} it opens
    // a, then b inside a, and returns b; for {"c"} it returns the root itself.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const int next = ::openat(folder.get(), components[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved at once, because the fstatat inside is_link may change errno.
            const int error = errno;
            if (error == ELOOP || is_link(folder.get(), components[i])) {
                refuse();
            }
            // Reached only once a link is ruled out, so ENOTDIR here means a plain file stands
            // where a folder was expected; that counts as missing.
            if (error == ENOENT || error == ENOTDIR) {
                return support::FileDescriptor();
            }
            throw_errno("cannot open folder",
                        joined(root, std::vector<std::string>(components.begin(),
                                                              components.begin() + i + 1)),
                        error);
        }
        folder.reset(next);
    }
    return folder;
}

}  // namespace

// Three outcomes to keep apart: nullopt when the file or a folder on the way is missing, the
// refusal when a link is met, and a filesystem_error for other failures. The components must not
// be empty, since the last one is read with back().
std::optional<ConfinedFile> ConfinedFile::open(const fs::path& root,
                                               const std::vector<std::string>& components) {
    const fs::path named = joined(root, components);
    const support::FileDescriptor parent = open_parent(root, components);
    if (parent.get() < 0) {
        return std::nullopt;
    }
    const std::string& name = components.back();
    // Opened relative to the parent's descriptor, so renaming or replacing a folder on the way
    // after the walk cannot redirect this open. O_NOCTTY keeps a terminal device from becoming the
    // controlling terminal.
    support::FileDescriptor file(::openat(
        parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        if (error == ELOOP || is_link(parent.get(), name)) {
            refuse();
        }
        if (error == ENOENT || error == ENOTDIR) {
            return std::nullopt;
        }
        throw_errno("cannot open file", named, error);
    }
    // The type is read from the open descriptor, not from the name, so it describes the very file
    // that will be read.
    struct stat facts {};
    if (::fstat(file.get(), &facts) != 0) {
        throw_errno("cannot examine file", named, errno);
    }
    if (!S_ISREG(facts.st_mode)) {
        throw_errno("not a regular file", named, S_ISDIR(facts.st_mode) ? EISDIR : EINVAL);
    }
    // O_NONBLOCK was needed only for the open itself. A failure to clear it is ignored, as the
    // file is known to be regular by now.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
#if defined(__linux__)
    // This path goes through the descriptor, so it leads to the opened file even if its name is
    // replaced later. Descriptor 7 gives "/proc/self/fd/7", which holds only inside this process
    // and while the handle stays open.
    const std::string reopen = "/proc/self/fd/" + std::to_string(file.get());
#else
    const std::string reopen = "/dev/fd/" + std::to_string(file.get());
#endif
    // release() hands the descriptor over to the new object, whose destructor closes it; the
    // reopen path had to be built before that.
    return ConfinedFile(named, file.release(), reopen);
}

ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept
    : named_(std::move(other.named_)), handle_(other.handle_), reopen_(std::move(other.reopen_)) {
    // -1 marks an object that owns nothing; without it both destructors would close the same
    // descriptor.
    other.handle_ = -1;
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
    // Without this test, a self-assignment would close the handle and then keep its number.
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
        }
        named_ = std::move(other.named_);
        handle_ = other.handle_;
        reopen_ = std::move(other.reopen_);
        other.handle_ = -1;
    }
    return *this;
}

ConfinedFile::~ConfinedFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

fs::path ConfinedFile::reopen_path() const {
    return reopen_;
}

// Asks the open handle each time, so the result follows a file that is still growing.
std::uint64_t ConfinedFile::size() const {
    struct stat facts {};
    if (::fstat(static_cast<int>(handle_), &facts) != 0) {
        throw_errno("cannot examine file", named_, errno);
    }
    return static_cast<std::uint64_t>(facts.st_size);
}

// Repeats short reads until the buffer is full or the file ends, so a result below size means end
// of file. After an exception, the buffer may be partly filled and the position moved.
std::size_t ConfinedFile::read(void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(static_cast<int>(handle_), bytes + got, size - got);
        if (n < 0) {
            // A signal arrived before any byte was read: nothing is lost, so the same read is
            // tried again.
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot read file", named_, errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void ConfinedFile::rewind() {
    if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) {
        throw_errno("cannot rewind file", named_, errno);
    }
}

// Returns false when there was nothing to remove. With flags 0, unlinkat removes a link itself and
// not its target, so the last component needs no link check here.
bool remove_file(const fs::path& root, const std::vector<std::string>& components) {
    const support::FileDescriptor parent = open_parent(root, components);
    if (parent.get() < 0) {
        return false;
    }
    if (::unlinkat(parent.get(), components.back().c_str(), 0) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return false;
        }
        throw_errno("cannot remove file", joined(root, components), error);
    }
    return true;
}

// AT_REMOVEDIR succeeds only on an empty folder, so data still inside is kept. The catch also
// swallows the refusal that open_parent throws on a link, as noexcept requires.
void remove_empty_folder(const fs::path& root,
                         const std::vector<std::string>& components) noexcept {
    try {
        const support::FileDescriptor parent = open_parent(root, components);
        if (parent.get() >= 0) {
            // On a link, AT_REMOVEDIR fails (ENOTDIR): the link and its target stay.
            (void)::unlinkat(parent.get(), components.back().c_str(), AT_REMOVEDIR);
        }
    } catch (...) {
        // Removing the segment folder is a courtesy: a failure leaves it in place.
    }
}

// Says nothing about the last component, which is not looked at. Throws, rather than returning
// false, when a link is on the way or the root cannot be opened.
bool folders_on_the_way_exist(const fs::path& root, const std::vector<std::string>& components) {
    return open_parent(root, components).get() >= 0;
}

}  // namespace tunnel_client::confined
