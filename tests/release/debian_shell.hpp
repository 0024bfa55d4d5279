// Shell helpers of the Debian package tests: a command's output and status, files read whole,
// and a throw-away Debian root in which commands run as they would on an owner's machine.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace release_test {

struct ShellRun {
    int status = -1;
    std::string output;  // standard output and error together
};

inline ShellRun run_shell(const std::string& command) {
    ShellRun run;
    const std::string full = "( " + command + " ) 2>&1";
    if (FILE* pipe = popen(full.c_str(), "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            run.output.append(buffer, read);
        }
        const int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

// `text` as one word of sh, in single quotes.
inline std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "0600 0:0" for a file of mode 0600 owned by root; "absent" when nothing is there. Links are
// described themselves, not followed.
inline std::string mode_and_owner(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "absent";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%04o %u:%u", static_cast<unsigned>(info.st_mode & 07777),
                  static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid));
    return text;
}

// A copy of a Debian root file system made by scripts/make-debian-root, removed with the
// object. Commands run chrooted into it, in a private mount namespace with its own /proc and
// the machine's /dev, as root; no systemd runs there, so the package's scripts enable the unit
// without starting it.
class DebianRoot {
  public:
    DebianRoot(const std::filesystem::path& original, const std::filesystem::path& copy)
        : path_(copy) {
        copied_ = run_shell("cp -a " + shell_quoted(original) + " " + shell_quoted(copy));
    }
    ~DebianRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    DebianRoot(const DebianRoot&) = delete;
    DebianRoot& operator=(const DebianRoot&) = delete;

    const ShellRun& copied() const { return copied_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& inside) const {
        return path_ / std::filesystem::path(inside).relative_path();
    }

    ShellRun run(const std::string& command) const {
        return run_shell(
            "unshare --mount --fork sh -c 'mount -t proc proc \"$0/proc\" && "
            "mount --rbind /dev \"$0/dev\" && exec chroot \"$0\" /usr/bin/env -i "
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "
            "/bin/sh -c \"$1\"' " +
            shell_quoted(path_) + " " + shell_quoted(command) + " </dev/null");
    }

  private:
    std::filesystem::path path_;
    ShellRun copied_;
};

}  // namespace release_test
