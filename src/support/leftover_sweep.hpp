// Sweeping what killed writers left behind: the temporary files and folders a writer makes
// under a fixed prefix, in a folder of its own, and removes again when its work ends. A
// process killed between the two (a power cut, a service stop, an out-of-memory kill) leaves
// them there; the next process sweeps them when it first uses that writer.
//
// Contract: a sweep lists one folder (never below it, for files) and takes an entry only when
//   - its name is the prefix, then at least one character, then the suffix;
//   - it is of the kind the sweep is for, seen without following links: a regular file for
//     `sweep_leftover_files`, a folder for `sweep_leftover_folders` (a link, a junction or any
//     other kind of entry is never taken, nor what it points to);
//   - it belongs to the process's account (POSIX: its owner is the effective user; Windows: its
//     owner is the account or the account's default owner, the Administrators group of an
//     elevated administrator);
//   - it last changed before `older_than`; callers pass `leftover_cutoff()`, so that what a
//     writer of this very process has made since it started is never taken.
// A folder is removed with all it holds, links inside it removed as links, never followed.
// Failures (a folder that cannot be listed, an entry that cannot be removed) are ignored: the
// entry stays for the next sweep, and the writer's own work is never held up by its leftovers.
//
// Per system (leftover_sweep_posix.cpp / leftover_sweep_windows.cpp): `leftover_entry_facts`,
// what an entry is, read without following a link.
//
// Thread-safety: every function may be called from any thread; one FirstUseOfFolder object may
// be shared by threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace support::files {

using LeftoverClock = std::chrono::system_clock;

// How far before this process's start an entry must have last changed to count as a leftover.
// File systems stamp changes with a coarse clock (a few milliseconds on Linux, 2 s on FAT), so
// an entry this process made just after it started may carry a time slightly before it.
inline constexpr std::chrono::seconds LEFTOVER_CLOCK_SLACK{5};

// This process's start (taken when the program is loaded) less LEFTOVER_CLOCK_SLACK.
LeftoverClock::time_point leftover_cutoff();

// Removes the leftover regular files of `folder` named prefix + ... + suffix (see above).
// Returns how many were removed.
std::size_t sweep_leftover_files(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix,
                                 LeftoverClock::time_point older_than) noexcept;

// Removes the leftover folders of `folder` named prefix + ..., each with all it holds, but for
// those `in_use` (when given) says another process is still working in. Returns how many were
// removed.
std::size_t sweep_leftover_folders(
    const std::filesystem::path& folder, std::string_view prefix,
    LeftoverClock::time_point older_than,
    const std::function<bool(const std::filesystem::path&)>& in_use = {}) noexcept;

// What a sweep needs to know of one entry.
struct LeftoverEntryFacts {
    enum class Kind { regular_file, folder, other };
    Kind kind = Kind::other;
    bool owned_by_this_account = false;
    LeftoverClock::time_point last_change{};
};

// The entry itself, never what a link points to; nullopt when it cannot be read (gone, say).
std::optional<LeftoverEntryFacts> leftover_entry_facts(const std::filesystem::path& entry) noexcept;

// For a writer used many times in a process (once per vault operation, say) that sweeps its
// folder only at its first use there: `first_use(folder)` is true the first time, and again
// only after another folder was named. It remembers one folder, so it never grows.
class FirstUseOfFolder {
  public:
    bool first_use(const std::filesystem::path& folder);

  private:
    std::mutex lock_;
    std::optional<std::filesystem::path> last_;
};

}  // namespace support::files
