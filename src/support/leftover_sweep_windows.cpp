// What a leftover entry is, on Windows. See leftover_sweep.hpp.
#include "support/leftover_sweep.hpp"

#include <string>

#include "support/windows_acl.hpp"

namespace support::files {

namespace {

// FILETIME counts 100 ns steps since 1601-01-01; the Unix epoch is this many seconds later.
constexpr long long kSecondsFrom1601To1970 = 11644473600LL;

LeftoverClock::time_point time_of(const FILETIME& time) {
    const long long steps =
        (static_cast<long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const std::chrono::nanoseconds since_1601(steps * 100);
    return LeftoverClock::time_point(std::chrono::duration_cast<LeftoverClock::duration>(
        since_1601 - std::chrono::seconds(kSecondsFrom1601To1970)));
}

bool owned_by_this_account(const std::filesystem::path& entry) {
    const std::string owner = windows_acl::owner_of(entry);
    return !owner.empty() && (owner == windows_acl::current_user_sid() ||
                              owner == windows_acl::current_default_owner_sid());
}

}  // namespace

std::optional<LeftoverEntryFacts> leftover_entry_facts(
    const std::filesystem::path& entry) noexcept {
    try {
        // The entry's own attributes: a symbolic link or a junction is reported as a reparse
        // point, never as what it points to.
        WIN32_FILE_ATTRIBUTE_DATA facts{};
        if (!::GetFileAttributesExW(entry.c_str(), GetFileExInfoStandard, &facts)) {
            return std::nullopt;
        }
        LeftoverEntryFacts out;
        const DWORD attributes = facts.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            out.kind = LeftoverEntryFacts::Kind::other;
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            out.kind = LeftoverEntryFacts::Kind::folder;
        } else {
            out.kind = LeftoverEntryFacts::Kind::regular_file;
        }
        out.owned_by_this_account =
            out.kind != LeftoverEntryFacts::Kind::other && owned_by_this_account(entry);
        out.last_change = time_of(facts.ftLastWriteTime);
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace support::files
