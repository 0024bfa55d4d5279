// What a leftover entry is, on POSIX systems. See leftover_sweep.hpp.
#include "support/leftover_sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace support::files {

// Reads the entry's own metadata with lstat, so a symbolic link matches neither kind test and
// stays `other`, which no sweep takes; when lstat fails, the nullopt makes is_leftover leave the
// entry alone.
std::optional<LeftoverEntryFacts> leftover_entry_facts(
    const std::filesystem::path& entry) noexcept {
    struct stat facts {};
    if (::lstat(entry.c_str(), &facts) != 0) {
        return std::nullopt;
    }
    LeftoverEntryFacts out;
    if (S_ISREG(facts.st_mode)) {
        out.kind = LeftoverEntryFacts::Kind::regular_file;
    } else if (S_ISDIR(facts.st_mode)) {
        out.kind = LeftoverEntryFacts::Kind::folder;
    }
    out.owned_by_this_account = facts.st_uid == ::geteuid();
#ifdef __APPLE__
    const struct timespec changed = facts.st_mtimespec;
#else
    const struct timespec changed = facts.st_mtim;
#endif
    // The sum is in nanoseconds; a system clock with coarser ticks needs the explicit cast, which
    // truncates: with microsecond ticks, 5 s + 1999 ns becomes 5.000001 s.
    out.last_change = LeftoverClock::time_point(std::chrono::duration_cast<LeftoverClock::duration>(
        std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec)));
    return out;
}

}  // namespace support::files
