// Sweeping killed writers' leftovers. See leftover_sweep.hpp.
#include "support/leftover_sweep.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace support::files {
namespace fs = std::filesystem;

namespace {

// Taken while the program is loaded, before any writer of this process has run.
const LeftoverClock::time_point PROCESS_START = LeftoverClock::now();

bool has_leftover_name(const fs::path& entry, std::string_view prefix, std::string_view suffix) {
    const std::string name = entry.filename().string();
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

bool is_leftover(const fs::path& entry, LeftoverEntryFacts::Kind kind,
                 LeftoverClock::time_point older_than) {
    const std::optional<LeftoverEntryFacts> facts = leftover_entry_facts(entry);
    return facts && facts->kind == kind && facts->owned_by_this_account &&
           facts->last_change < older_than;
}

// The entries of `folder` that have a leftover's name; empty when it cannot be listed.
std::vector<fs::path> named_entries(const fs::path& folder, std::string_view prefix,
                                    std::string_view suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (has_leftover_name(it->path(), prefix, suffix)) {
            found.push_back(it->path());
        }
    }
    return found;
}

// Removes `top` and everything below it. Folders are listed and entered only when seen as
// folders without following links; every other entry (a link among them) is removed itself.
// Iterative, so a deep tree costs no stack.
bool remove_tree(const fs::path& top) {
    std::vector<fs::path> folders{top};
    for (std::size_t at = 0; at < folders.size(); ++at) {
        std::vector<fs::path> entries;
        std::error_code error;
        fs::directory_iterator it(folders[at], error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            entries.push_back(it->path());
        }
        for (const fs::path& entry : entries) {
            const std::optional<LeftoverEntryFacts> facts = leftover_entry_facts(entry);
            if (facts && facts->kind == LeftoverEntryFacts::Kind::folder) {
                folders.push_back(entry);
            } else {
                std::error_code ignored;
                fs::remove(entry, ignored);
            }
        }
    }
    bool removed = true;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::error_code error;
        fs::remove(*it, error);
        removed = removed && !error;
    }
    return removed;
}

}  // namespace

LeftoverClock::time_point leftover_cutoff() {
    return PROCESS_START - LEFTOVER_CLOCK_SLACK;
}

std::size_t sweep_leftover_files(const fs::path& folder, std::string_view prefix,
                                 std::string_view suffix,
                                 LeftoverClock::time_point older_than) noexcept {
    std::size_t removed = 0;
    try {
        for (const fs::path& entry : named_entries(folder, prefix, suffix)) {
            std::error_code error;
            if (is_leftover(entry, LeftoverEntryFacts::Kind::regular_file, older_than) &&
                fs::remove(entry, error)) {
                ++removed;
            }
        }
    } catch (const std::exception&) {  // out of memory while listing: the rest waits
    }
    return removed;
}

std::size_t sweep_leftover_folders(const fs::path& folder, std::string_view prefix,
                                   LeftoverClock::time_point older_than,
                                   const std::function<bool(const fs::path&)>& in_use) noexcept {
    std::size_t removed = 0;
    try {
        for (const fs::path& entry : named_entries(folder, prefix, {})) {
            if (is_leftover(entry, LeftoverEntryFacts::Kind::folder, older_than) &&
                !(in_use && in_use(entry)) && remove_tree(entry)) {
                ++removed;
            }
        }
    } catch (const std::exception&) {
    }
    return removed;
}

bool FirstUseOfFolder::first_use(const fs::path& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    if (last_ && *last_ == folder) {
        return false;
    }
    last_ = folder;
    return true;
}

}  // namespace support::files
