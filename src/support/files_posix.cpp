// The durable rename and the folder flush on POSIX systems. See files.hpp.
//
// A rename is durable once the renamed file's content and the folder's entry are both on
// stable storage: a flush of the file before the rename (a rename may reach the disk before the
// data it names), a flush of the folder after it (disk_flush.hpp: fsync, F_FULLFSYNC on macOS).
#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/disk_flush.hpp"
#include "support/file_descriptor.hpp"

namespace support::files {
namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

}  // namespace

void atomic_replace(const fs::path& source, const fs::path& target) {
    {
        // A source the process may not read is left to the caller's own flush; a missing one
        // fails in the rename below.
        const FileDescriptor file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        const int error = file.get() >= 0 ? disk_flush::flush_descriptor(file.get()) : 0;
        if (error != 0) {
            throw fs::filesystem_error("cannot flush file", source,
                                       std::error_code(error, std::generic_category()));
        }
    }
    fs::rename(source, target);
    sync_folder(folder_of(target));
}

void sync_folder(const fs::path& dir) noexcept {
    const FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        (void)disk_flush::flush_descriptor(folder.get());
    }
}

}  // namespace support::files
