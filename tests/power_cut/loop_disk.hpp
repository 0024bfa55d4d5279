// The power-cut harness's disk: an ext4 file system in a disk image the test makes, mounted
// through a loop device with the options that make a power cut's losses show (no flush on a
// file replaced by rename, a journal committed only every 10 minutes unless a sync asks), and
// copied as it stands while mounted: the copy holds only what reached the device, since pages
// the kernel has not written back are not in it. Mounting the copy replays its journal, as
// the next boot after a power cut would.
//
// Needs root, mkfs.ext4 and loop devices; `unavailable_reason` says why not when they are
// missing, for the tests to skip with. Commands run without a shell.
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

inline constexpr const char* MOUNT_OPTIONS = "loop,noauto_da_alloc,commit=600";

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

// An ext4 file system of `mib` MiB in the file `image`.
inline void format_disk(const fs::path& image, int mib, const fs::path& log) {
    fs::remove(image);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, static_cast<std::uintmax_t>(mib) * 1024 * 1024);
    // Inode tables and journal written now, so that no background initialisation writes to
    // the device while a workload runs.
    run_command(
        {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()},
        log);
}

// A disk image mounted on a folder for the object's life.
class MountedDisk {
  public:
    MountedDisk(const fs::path& image, fs::path dir, const fs::path& log)
        : dir_(std::move(dir)), log_(log) {
        fs::create_directories(dir_);
        run_command({"mount", "-o", MOUNT_OPTIONS, image.string(), dir_.string()}, log_);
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

// Why the harness cannot run here, or nullopt when it can: it formats and mounts a small disk.
inline std::optional<std::string> unavailable_reason(const fs::path& scratch) {
    if (geteuid() != 0)
        return "the power-cut harness needs root (loop devices and mounts)";
    try {
        const fs::path image = scratch / "probe.img";
        format_disk(image, 16, scratch / "probe.log");
        MountedDisk probe(image, scratch / "probe", scratch / "probe.log");
    } catch (const std::exception& failure) {
        return std::string("this machine refuses a loop-mounted ext4 disk: ") + failure.what();
    }
    return std::nullopt;
}

}  // namespace power_cut
