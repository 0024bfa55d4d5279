// The power-cut harness's disk: an ext4 file system (with or without its journal) in a disk
// image the test makes, mounted through a loop device with the options that make a power
// cut's losses show (no flush on a file replaced by rename, a journal committed only every 10
// minutes unless a sync asks), and copied as it stands while mounted: the copy holds only what
// reached the device, since pages the kernel has not written back are not in it. Mounting the
// copy replays its journal, as the next boot after a power cut would; a disk without a journal
// is repaired by e2fsck first, as the boot would.
//
// Needs root, mkfs.ext4, e2fsck and loop devices; `unavailable_reason` says why not when they
// are missing, for the tests to skip with. Commands run without a shell.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace power_cut {

namespace fs = std::filesystem;

// The file systems the workloads run on. On ext4 with its journal, a file's flush commits the
// journal, which carries every earlier metadata change with it (a folder's new entry
// included): a missing folder flush goes unseen there. Without a journal, a folder's entries
// reach the device only through a flush of that folder (or a late write-back, which a cut
// right after the workload never waits for): the harness sees a missing one.
enum class DiskKind { ext4, ext4_without_journal };

inline const char* disk_kind_name(DiskKind kind) {
    return kind == DiskKind::ext4 ? "ext4" : "ext4_without_journal";
}

// No flush at unmount-free moments (commit=600 holds the journal back for ten minutes) and no
// automatic flush of a file replaced by a rename: only what the node asks for reaches the
// device.
inline const char* mount_options(DiskKind kind) {
    return kind == DiskKind::ext4 ? "loop,noauto_da_alloc,commit=600" : "loop,noauto_da_alloc";
}

// How a process ended.
struct ProcessEnd {
    bool killed = false;  // by SIGKILL
    int status = -1;      // exit status when it exited
};

// Starts `argv` with this process's environment plus `extra_env` ("NAME=value"), its output
// sent to `output` (appended), without a shell.
inline pid_t start_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env, const fs::path& output) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** entry = environ; *entry != nullptr; ++entry)
        env_text.emplace_back(*entry);
    std::vector<char*> env;
    for (std::string& entry : env_text)
        env.push_back(entry.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
    return pid;
}

inline ProcessEnd wait_process(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    ProcessEnd end;
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

inline ProcessEnd run_process(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env, const fs::path& output) {
    return wait_process(start_process(argv, extra_env, output));
}

// Runs a system command; throws with its output when it fails.
inline void run_command(const std::vector<std::string>& argv, const fs::path& log) {
    const ProcessEnd end = run_process(argv, {}, log);
    if (end.status != 0) {
        std::string line;
        for (const std::string& arg : argv)
            line += arg + " ";
        throw std::runtime_error("command failed (" + std::to_string(end.status) + "): " + line +
                                 "(see " + log.string() + ")");
    }
}

// A file system of `kind` and `mib` MiB in the file `image`.
inline void format_disk(const fs::path& image, int mib, const fs::path& log,
                        DiskKind kind = DiskKind::ext4) {
    fs::remove(image);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, static_cast<std::uintmax_t>(mib) * 1024 * 1024);
    // Inode tables and journal written now, so that no background initialisation writes to
    // the device while a workload runs.
    std::vector<std::string> command = {"mkfs.ext4", "-q", "-F", "-E",
                                        "lazy_itable_init=0,lazy_journal_init=0"};
    if (kind == DiskKind::ext4_without_journal) {
        command.insert(command.end(), {"-O", "^has_journal"});
    }
    command.push_back(image.string());
    run_command(command, log);
}

// What the system does with a disk after a power cut before it mounts it: ext4 replays its
// journal at mount; without one, the boot's e2fsck repairs what the cut left half-written (its
// status 1 says it fixed something, which a cut may well leave; beyond that it could not).
inline void repair_after_cut(const fs::path& image, const fs::path& log, DiskKind kind) {
    if (kind != DiskKind::ext4_without_journal) {
        return;
    }
    const ProcessEnd end = run_process({"e2fsck", "-f", "-y", image.string()}, {}, log);
    if (end.status != 0 && end.status != 1) {
        throw std::runtime_error("e2fsck could not repair " + image.string() + " (status " +
                                 std::to_string(end.status) + ", see " + log.string() + ")");
    }
}

// A disk image mounted on a folder for the object's life.
class MountedDisk {
  public:
    MountedDisk(const fs::path& image, fs::path dir, const fs::path& log,
                DiskKind kind = DiskKind::ext4)
        : dir_(std::move(dir)), log_(log) {
        fs::create_directories(dir_);
        run_command({"mount", "-o", mount_options(kind), image.string(), dir_.string()}, log_);
    }
    ~MountedDisk() {
        // A program the workload started (the node an update restarts) may still hold the
        // folder for a moment.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (run_process({"umount", dir_.string()}, {}, log_).status == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Detached from the tree now, released by the system later: the harness never reuses
        // its image file (see the cuts' own image names).
        std::fprintf(stderr, "power cut: %s stayed busy; unmounted lazily (see %s)\n", dir_.c_str(),
                     log_.c_str());
        (void)run_process({"umount", "-l", dir_.string()}, {}, log_);
    }
    MountedDisk(const MountedDisk&) = delete;
    MountedDisk& operator=(const MountedDisk&) = delete;

    const fs::path& dir() const { return dir_; }

    // Writes everything of this file system to its image now. Unmounting may not: a mount
    // namespace made meanwhile by another program keeps the file system alive there.
    void flush() const {
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0)
            throw std::runtime_error("cannot flush " + dir_.string());
        ::close(fd);
    }

  private:
    fs::path dir_;
    fs::path log_;
};

// Why the harness cannot run here, or nullopt when it can: it formats and mounts a small disk
// of `kind`.
inline std::optional<std::string> unavailable_reason(const fs::path& scratch,
                                                     DiskKind kind = DiskKind::ext4) {
    if (geteuid() != 0)
        return "the power-cut harness needs root (loop devices and mounts)";
    try {
        const fs::path image = scratch / "probe.img";
        format_disk(image, 16, scratch / "probe.log", kind);
        repair_after_cut(image, scratch / "probe.log", kind);
        MountedDisk probe(image, scratch / "probe", scratch / "probe.log", kind);
    } catch (const std::exception& failure) {
        return std::string("this machine refuses a loop-mounted ") + disk_kind_name(kind) +
               " disk: " + failure.what();
    }
    return std::nullopt;
}

}  // namespace power_cut
