// A library the power-cut tests preload into a workload (LD_PRELOAD) to see and stop it at its
// sync points: the calls that ask the kernel to make earlier writes durable or that replace a
// file's name in one step (fsync, fdatasync, sync_file_range, msync, sync, syncfs, rename,
// renameat, renameat2).
//
// Every sync point of the process, on any thread, takes the next number of one counter.
//   QUARVIX_SYNC_TRACE=FILE   appends "NUMBER CALL\n" to FILE at each sync point (FILE lies
//                             outside the disk under test), so a first run counts them;
//   QUARVIX_SYNC_CUT_AT=K     kills the process with SIGKILL at its K-th sync point, before the
//                             call reaches the kernel: what the call would have made durable
//                             is then only in the page cache, as in a power cut at that instant.
// Any other preloaded library after this one (one that turns the sync calls into no-ops, for
// the harness's negative control) receives the calls this library lets through.
//
// Built a second time with QUARVIX_SYNC_CUT_DROP_FOLDER_SYNCS (a test build only), it drops
// every fsync and fdatasync of a folder: still counted as a sync point, it returns success
// without reaching the kernel, as a node that forgot its folder flushes would. The harness's
// mutation check runs the workloads with it and must see a loss.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<unsigned long> sync_points{0};
unsigned long cut_at = 0;
int trace_fd = -1;

void at_sync_point(const char* call) {
    const unsigned long number = sync_points.fetch_add(1) + 1;
    if (trace_fd >= 0) {
        char line[96];
        const int length = snprintf(line, sizeof line, "%lu %s\n", number, call);
        if (length > 0)
            (void)!write(trace_fd, line, static_cast<size_t>(length));
    }
    if (cut_at != 0 && number == cut_at)
        (void)kill(getpid(), SIGKILL);
}

// True when the build drops folder flushes and `fd` is a folder.
bool dropped_folder_sync(int fd) {
#ifdef QUARVIX_SYNC_CUT_DROP_FOLDER_SYNCS
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
#else
    (void)fd;
    return false;
#endif
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void read_settings() {
    if (const char* value = getenv("QUARVIX_SYNC_CUT_AT"))
        cut_at = strtoul(value, nullptr, 10);
    if (const char* path = getenv("QUARVIX_SYNC_TRACE"))
        trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    at_sync_point("fsync");
    return dropped_folder_sync(fd) ? 0 : real(fd);
}

int fdatasync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    at_sync_point("fdatasync");
    return dropped_folder_sync(fd) ? 0 : real(fd);
}

int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
    static const auto real =
        next_definition<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
    at_sync_point("sync_file_range");
    return real(fd, offset, nbytes, flags);
}

int msync(void* address, size_t length, int flags) {
    static const auto real = next_definition<int (*)(void*, size_t, int)>("msync");
    at_sync_point("msync");
    return real(address, length, flags);
}

void sync() {
    static const auto real = next_definition<void (*)()>("sync");
    at_sync_point("sync");
    real();
}

int syncfs(int fd) {
    static const auto real = next_definition<int (*)(int)>("syncfs");
    at_sync_point("syncfs");
    return real(fd);
}

int rename(const char* from, const char* to) {
    static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
    at_sync_point("rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto real =
        next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    at_sync_point("renameat");
    return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static const auto real =
        next_definition<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    at_sync_point("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
