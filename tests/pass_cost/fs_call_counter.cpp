// The counting definitions of the C library's file-system functions. See fs_call_counter.hpp.
// Each finds the C library's own with dlsym(RTLD_NEXT) and calls it with the same arguments.
#include "pass_cost/fs_call_counter.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>

namespace pass_cost {
namespace {

// Takes the place of the C library's file-opening, status and directory functions for the process,
// and adds one to a shared counter on entry to each before forwarding the call. Three atomic
// totals hold the state, so calls from several threads lose no increments. They are never reset,
// so a caller measures an interval by subtracting an earlier reading from a later one. Because
// counting comes before forwarding, a call that fails counts like one that succeeds.
std::atomic<std::uint64_t> opens{0};
std::atomic<std::uint64_t> stats{0};
std::atomic<std::uint64_t> directory_reads{0};

template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT searches the objects loaded after this one. A plain lookup by name could find the
    // definition below, which would then call itself without end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The mode argument open and openat take only when they may create the file.
mode_t mode_argument(int flags, va_list arguments) {
    // O_TMPFILE is compared as a whole mask because on Linux it contains the O_DIRECTORY bit: a
    // plain O_DIRECTORY open must give 0 here, not read an argument that the caller never passed.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(arguments, unsigned int))
               : 0;
}

}  // namespace

// The three loads are separate, so another thread may add to one counter between them; the result
// is not one atomic snapshot.
FsCalls fs_calls_so_far() {
    return {opens.load(), stats.load(), directory_reads.load()};
}

}  // namespace pass_cost

using pass_cost::directory_reads;
using pass_cost::next;
using pass_cost::opens;
using pass_cost::stats;

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = pass_cost::mode_argument(flags, arguments);
    // After mode_argument has used va_arg on the list, va_end is the only valid use left for it
    // here.
    va_end(arguments);
    ++opens;
    // Looked up on the first call only; the language makes this initialisation safe when threads
    // arrive together.
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    // The mode is always passed on, as 0 when the flags create nothing, and the C library ignores
    // it then.
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = pass_cost::mode_argument(flags, arguments);
    va_end(arguments);
    ++opens;
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = pass_cost::mode_argument(flags, arguments);
    va_end(arguments);
    ++opens;
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = pass_cost::mode_argument(flags, arguments);
    va_end(arguments);
    ++opens;
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    return real(directory, path, flags, mode);
}

int stat(const char* path, struct stat* buffer) noexcept {
    ++stats;
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    return real(path, buffer);
}

int lstat(const char* path, struct stat* buffer) noexcept {
    ++stats;
    static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
    return real(path, buffer);
}

int stat64(const char* path, struct stat64* buffer) noexcept {
    ++stats;
    static const auto real = next<int (*)(const char*, struct stat64*)>("stat64");
    return real(path, buffer);
}

int lstat64(const char* path, struct stat64* buffer) noexcept {
    ++stats;
    static const auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
    return real(path, buffer);
}

int fstatat(int directory, const char* path, struct stat* buffer, int flags) noexcept {
    ++stats;
    static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return real(directory, path, buffer, flags);
}

int fstatat64(int directory, const char* path, struct stat64* buffer, int flags) noexcept {
    ++stats;
    static const auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    return real(directory, path, buffer, flags);
}

// One call adds one, however many fields the mask asks for.
int statx(int directory, const char* path, int flags, unsigned int mask,
          struct statx* buffer) noexcept {
    ++stats;
    static const auto real =
        next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    return real(directory, path, flags, mask, buffer);
}

DIR* opendir(const char* path) {
    ++directory_reads;
    static const auto real = next<DIR* (*)(const char*)>("opendir");
    return real(path);
}

DIR* fdopendir(int descriptor) {
    ++directory_reads;
    static const auto real = next<DIR* (*)(int)>("fdopendir");
    return real(descriptor);
}

// Counts per entry asked for, not per folder: reading five entries to the end adds six, the last
// for the null result, besides the one for opening.
struct dirent* readdir(DIR* directory) {
    ++directory_reads;
    static const auto real = next<struct dirent* (*)(DIR*)>("readdir");
    return real(directory);
}

struct dirent64* readdir64(DIR* directory) {
    ++directory_reads;
    static const auto real = next<struct dirent64* (*)(DIR*)>("readdir64");
    return real(directory);
}

}  // extern "C"
