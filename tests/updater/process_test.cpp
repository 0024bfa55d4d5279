// Process operations of the update: detached starts, process existence, bounded runs.
#include "updater/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "update_fixtures.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// Splits on any run of white space, so the leading space of the descriptor list yields no empty
// word. A blank line gives an empty vector.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

TEST(DetachedStart, RunsInItsOwnSessionWithNothingButTheNullDevice) {
    ScratchDir scratch;
    const fs::path report = scratch / "report";
    // A descriptor of ours that a careless start would pass on.
    const int ours = ::open("/dev/null", O_RDONLY);
    // A failed open would give -1, and a number below 3 could not be told from the standard
    // streams in the list.
    ASSERT_GE(ours, 3);
    // The shell describes itself in five lines: descriptors, stat, output, errors and folder. $$
    // stays the outer shell's id inside $(...), so readlink sees the shell's own streams and not
    // the substitution's pipe. The rename at the end means that the report, once it exists, is
    // complete.
    const std::string script =
        "fds=''; for f in /proc/$$/fd/*; do fds=\"$fds ${f##*/}\"; done; "
        "read -r stat < /proc/$$/stat; out=$(readlink /proc/$$/fd/1); "
        "err=$(readlink /proc/$$/fd/2); "
        "printf '%s\\n' \"$fds\" \"$stat\" \"$out\" \"$err\" \"$(pwd)\" > '" +
        report.string() + ".tmp'; mv '" + report.string() + ".tmp' '" + report.string() + "'";

    // Our descriptor has to be open during this call, or its absence from the report would prove
    // nothing.
    updater::_spawn_detached({"/bin/sh", "-c", script}, scratch.path());
    ::close(ours);

    // The command is not our child and cannot be waited for, so its report is polled.
    ASSERT_TRUE(wait_until([&] { return fs::exists(report); }));
    const std::vector<std::string> lines = lines_of(read_bytes(report));
    ASSERT_EQ(lines.size(), 5u);
    // 0, 1 and 2, and the one the shell used to list them.
    EXPECT_EQ(words_of(lines[0]), (std::vector<std::string>{"0", "1", "2", "3"}));
    // Splitting on spaces is good enough because the name field, (sh), holds none; otherwise the
    // later indexes would shift.
    const std::vector<std::string> stat = words_of(lines[1]);  // pid (sh) state ppid pgrp sid
    ASSERT_GE(stat.size(), 6u);
    // A separate group and session keep it clear of signals sent to ours, such as those of a
    // closing terminal.
    EXPECT_NE(std::stoll(stat[4]), static_cast<long long>(::getpgrp()));
    EXPECT_NE(std::stoll(stat[5]), static_cast<long long>(::getsid(0)));
    EXPECT_NE(std::stoll(stat[3]), static_cast<long long>(::getpid()));  // not our child
    EXPECT_EQ(lines[2], "/dev/null");
    EXPECT_EQ(lines[3], "/dev/null");
    EXPECT_EQ(fs::path(lines[4]), scratch.path());
}

// The id returned is the started command's own, which the update hands the service to.
TEST(DetachedStart, ReturnsTheProcessIdOfTheCommandItself) {
    ScratchDir scratch;
    const fs::path report = scratch / "pid";
    const long long pid =
        updater::_spawn_detached({"/bin/sh", "-c",
                                  "echo $$ > '" + report.string() + ".tmp'; mv '" +
                                      report.string() + ".tmp' '" + report.string() + "'"},
                                 scratch.path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(report); }));
    // If an intermediate process is used to detach, its id would differ from the $$ written here.
    // stoll stops at the trailing newline.
    EXPECT_EQ(std::stoll(read_bytes(report)), pid);
    EXPECT_NE(pid, updater::current_process_id());
}

TEST(DetachedStart, AProgramThatCannotStartIsTheCallersError) {
    ScratchDir scratch;
    try {
        updater::_spawn_detached({(scratch / "absent").string()}, scratch.path());
        FAIL() << "started a program that does not exist";
    } catch (const std::system_error& error) {
        // The failure happens while starting the program, yet its errno reaches the caller, and
        // the message names the path.
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find((scratch / "absent").string()), std::string::npos);
    }
    // Here the program is not at fault: the working folder is missing. An empty command line below
    // is refused with the same type.
    EXPECT_THROW(updater::_spawn_detached({"/bin/true"}, scratch / "no-such-folder"),
                 std::system_error);
    EXPECT_THROW(updater::_spawn_detached({}, scratch.path()), std::system_error);
}

TEST(ProcessExistence, SeesLiveProcessesOnly) {
    EXPECT_TRUE(updater::process_exists(updater::current_process_id()));
    // Zero and negative numbers address groups of processes in kill, not one process, so they must
    // not count as existing.
    EXPECT_FALSE(updater::process_exists(0));
    EXPECT_FALSE(updater::process_exists(-1));
    // This does not fit a 32-bit pid_t: cut down to its low 32 bits, 2^40 would become 0.
    EXPECT_FALSE(updater::process_exists(1LL << 40));
    // The child leaves through _exit, so it runs neither the remaining tests nor the exit handlers
    // inherited from this process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // Until it is reaped, an ended child stays as a zombie that still holds its id, so the wait
    // must come before the check.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(updater::process_exists(child));
}

TEST(BoundedRun, StopsACommandAndWhatItStartedAtTheLimit) {
    ScratchDir scratch;
    const fs::path marker = scratch / "late";
    // True means that the command ended in time, whatever its exit status, here 3.
    EXPECT_TRUE(updater::run_with_time_limit({"/bin/sh", "-c", "exit 3"}, scratch.path(),
                                             std::chrono::seconds(30)));
    // The grandchild would write the marker after the limit, were it not stopped with its
    // parent.
    EXPECT_FALSE(updater::run_with_time_limit(
        {"/bin/sh", "-c", "(sleep 3; touch '" + marker.string() + "') & sleep 60"}, scratch.path(),
        std::chrono::seconds(1)));
    ::sleep(4);
    // The marker was due 3 seconds after the start. The run is stopped at 1 second and 4 more have
    // passed, so a surviving grandchild would have written it by now.
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace update_test
