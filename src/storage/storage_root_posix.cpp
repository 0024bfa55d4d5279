// The storage root's system facts on Linux, macOS and other POSIX systems: the system's
// folders (Linux and macOS names alike: a name that does not exist here refuses nothing), owners
// as user ids, owner-only creation without following links, and the mount table (Linux:
// /etc/fstab against /proc/self/mountinfo; elsewhere no table is consulted).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "storage/storage_root.hpp"
#include "support/file_descriptor.hpp"

namespace tunnel_client::storage_roots {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

#if defined(__linux__)
// A whole small system file; empty when it cannot be read.
std::string read_text(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
#endif

}  // namespace

SystemFolders system_folders() {
    SystemFolders folders;
    folders.trees = {"/etc",  "/usr",    "/bin",          "/sbin",    "/boot",    "/dev",  "/proc",
                     "/sys",  "/lib",    "/lib32",        "/lib64",   "/libx32",  "/var",  "/run",
                     "/snap", "/System", "/Applications", "/Library", "/private", "/cores"};
    folders.folders = {"/tmp", "/root", "/home", "/Users", "/Volumes"};
    // Where a service keeps its data, and where removable disks are mounted under /run.
    folders.data_areas = {"/var/lib", "/var/opt", "/var/local", "/run/media",
                          "/Library/Application Support"};
    return folders;
}

std::string node_user() {
    return std::to_string(::geteuid());
}

std::string account_home_directory() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

FolderFacts folder_facts(const fs::path& folder) {
    struct stat facts {};
    if (::stat(folder.c_str(), &facts) != 0) {
        throw_errno("cannot examine folder", folder, errno);
    }
    FolderFacts out;
    out.owner = std::to_string(facts.st_uid);
    out.writable_by_others = (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return out;
}

void create_one_folder(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    const support::FileDescriptor parent_fd(
        ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) {
        throw_errno("cannot open the parent folder", parent, errno);
    }
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0) {
        const int error = errno;
        struct stat existing {};
        if (error == EEXIST &&
            ::fstatat(parent_fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(existing.st_mode)) {
            return;  // someone else's creation: taken as it is, its mode untouched
        }
        throw_errno("cannot create directory", folder, error == EEXIST ? ENOTDIR : error);
    }
    // The umask may have taken bits away: make the new folder's mode exact.
    const support::FileDescriptor created(
        ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (created.get() >= 0) {
        (void)::fchmod(created.get(), 0700);
    }
}

std::vector<fs::path> listed_mount_points() {
#if defined(__linux__)
    return fstab_mount_points(read_text("/etc/fstab"));
#else
    return {};
#endif
}

std::vector<fs::path> current_mount_points() {
#if defined(__linux__)
    return mountinfo_mount_points(read_text("/proc/self/mountinfo"));
#else
    return {};
#endif
}

}  // namespace tunnel_client::storage_roots
