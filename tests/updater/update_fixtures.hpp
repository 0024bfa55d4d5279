// Fixtures of the update tests: scratch folders, folder trees compared whole, ZIP archives
// written with libzip, executable scripts, child programs run with a chosen environment, and
// bounded waits on conditions.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_bytes.hpp"

namespace update_test {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// Bytes that look like nothing in particular, of the given size.
inline std::string package_bytes(std::size_t size, char seed = 'p') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + static_cast<unsigned char>(seed)) % 251);
    }
    return bytes;
}

// Writes `file` (its folders made first) with `content` and the permission bits `mode`.
inline void put(const fs::path& file, const std::string& content, unsigned mode = 0644) {
    fs::create_directories(file.parent_path());
    write_bytes(file, content);
    fs::permissions(file, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// A whole folder tree: relative path -> file content and mode, link target, or "<folder>";
// empty when `root` does not exist.
using Tree = std::map<std::string, std::string>;

inline Tree tree_of(const fs::path& root) {
    Tree tree;
    if (!fs::exists(root)) {
        return tree;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            tree[relative] = "<folder>";
        } else {
            std::ostringstream mode;
            mode << std::oct << static_cast<unsigned>(status.permissions() & fs::perms::mask);
            tree[relative] = read_bytes(it->path()) + " (" + mode.str() + ")";
        }
    }
    return tree;
}

// A fresh folder under the system temporary directory, removed with its content at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "qvix-update-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = fs::canonical(pattern);
    }
    ~ScratchDir() {
        std::error_code ignored;
        // Owner-only or read-only folders made by a test must not stop the clean-up.
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// One member of a test archive. `mode` is the Unix mode the archive records (type bits
// included); 0 records none.
struct ZipMember {
    std::string name;
    std::string content;
    unsigned mode = 0100644;
};

inline ZipMember file_member(std::string name, std::string content, unsigned permissions = 0644) {
    return ZipMember{std::move(name), std::move(content), 0100000u | permissions};
}
inline ZipMember folder_member(std::string name) {
    return ZipMember{std::move(name), "", 0040755};
}
inline ZipMember link_member(std::string name, std::string target) {
    return ZipMember{std::move(name), std::move(target), 0120777};
}

// Writes the archive with the members in order, names stored exactly as given.
inline void write_zip(const fs::path& path, const std::vector<ZipMember>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << "zip_open " << error;
    for (const ZipMember& member : members) {
        zip_int64_t index = -1;
        if ((member.mode & 0170000) == 0040000) {
            index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
            ASSERT_NE(source, nullptr);
            index = zip_file_add(archive, member.name.c_str(), source,
                                 ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(source);
            }
        }
        ASSERT_GE(index, 0) << member.name << ": " << zip_strerror(archive);
        if (member.mode != 0) {
            ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                       ZIP_OPSYS_UNIX, member.mode << 16),
                      0);
        }
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// A shell script with mode 0755.
inline void write_script(const fs::path& path, const std::string& body) {
    write_bytes(path, "#!/bin/sh\n" + body);
    fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace);
}

// A script that, each time it runs, records its arguments (one per line) and its working
// folder in `record`, written whole through a rename so that a reader never sees half of it.
inline void write_recording_script(const fs::path& path, const fs::path& record,
                                   const std::string& label) {
    write_script(path, "{ echo '" + label + "'; pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                           record.string() + ".tmp.$$' && mv '" + record.string() + ".tmp.$$' '" +
                           record.string() + "'\n");
}

// Waits until `condition` holds or `limit` has passed; returns whether it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A program started with exactly the given arguments and environment, its standard output
// and error gathered in files.
class ChildProgram {
  public:
    ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const fs::path& output_dir) {
        out_file_ = output_dir / ("out-" + std::to_string(counter()++));
        err_file_ = out_file_.string() + ".err";
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& entry : environment) {
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        env.push_back(nullptr);
        const std::string out_path = out_file_.string();
        const std::string err_path = err_file_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
    }
    ~ChildProgram() {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    long long pid() const { return pid_; }

    // The exit status once the program has ended within `limit` (reaping it), else nothing.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        if (finished_) {
            return exit_status_;
        }
        int status = 0;
        const bool ended =
            wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) {
            return std::nullopt;
        }
        finished_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
    }

    std::string output() const { return read_bytes(out_file_); }
    std::string errors() const { return read_bytes(err_file_); }

  private:
    static int& counter() {
        static int next = 0;
        return next;
    }
    pid_t pid_ = -1;
    bool finished_ = false;
    int exit_status_ = -1;
    fs::path out_file_;
    fs::path err_file_;
};

// The update folder of the real programs when their temporary directory is `temp_dir` and the
// service manager names no state or runtime directory: named after the user's id.
inline fs::path update_folder_in(const fs::path& temp_dir) {
    return temp_dir / ("quarvix-updater-" + std::to_string(::geteuid()));
}

// The environment a test hands to the real programs: a path, a home and a temporary directory
// of the test's own, so that their update folders are the test's.
inline std::vector<std::string> program_environment(const fs::path& temp_dir,
                                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + temp_dir.string(),
                                            "TMPDIR=" + temp_dir.string()};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

}  // namespace update_test
