#include "updater/blocked_update.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"
#include "support/leftover_sweep.hpp"
#include "support/text.hpp"
#include "updater/update_clock.hpp"
#include "updater/update_paths.hpp"
#include "updater/version_compare.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// A record is a version and one error text: anything larger is not one of ours.
constexpr std::uintmax_t kLargestRecordBytes = 64 * 1024;

double delay_seconds() {
    return std::chrono::duration<double>(BLOCKED_UPDATE_DELAY).count();
}

// Removes what a writer killed before its rename left beside the record, once per folder: the
// node does it when it first reads the record at start, the helper when it first writes one.
void sweep_leftovers_once(const fs::path& folder) {
    static support::files::FirstUseOfFolder first_use;
    if (first_use.first_use(folder)) {
        support::files::sweep_leftover_files(folder, BLOCKED_UPDATE_TEMP_PREFIX,
                                             BLOCKED_UPDATE_TEMP_SUFFIX,
                                             support::files::leftover_cutoff());
    }
}

// The file's last change, in seconds since the Unix epoch.
double last_change_of(const fs::path& file) {
    const auto changed = fs::last_write_time(file);
    const auto system = std::chrono::file_clock::to_sys(changed);
    return std::chrono::duration<double>(system.time_since_epoch()).count();
}

}  // namespace

fs::path blocked_update_file() {
    return UPDATES_DIR() / "blocked-update.json";
}

BlockedUpdate record_blocked_update(const BlockedUpdate& blocked) {
    BlockedUpdate written = blocked;
    if (written.until <= 0) {
        written.until = update_clock_now() + delay_seconds();
    }
    const fs::path target = blocked_update_file();
    _ensure_dir(target.parent_path());
    sweep_leftovers_once(target.parent_path());
    const support::Json record{
        {"version", written.version}, {"error", written.error}, {"until", written.until}};
    support::files::ExclusiveFile file = support::files::ExclusiveFile::create(
        target.parent_path(), BLOCKED_UPDATE_TEMP_PREFIX, BLOCKED_UPDATE_TEMP_SUFFIX);
    support::files::TempFileGuard guard(file.path());
    file.write(record.dump(2, ' ', false, support::Json::error_handler_t::replace) + "\n");
    file.sync();
    file.close();
    support::files::atomic_replace(file.path(), target);
    guard.release();
    return written;
}

std::optional<BlockedUpdate> load_blocked_update() {
    try {
        const fs::path file = blocked_update_file();
        std::error_code error;
        // Only in a folder that passes the ownership check; a missing one has nothing to sweep.
        if (fs::is_directory(fs::symlink_status(file.parent_path(), error))) {
            _ensure_dir(file.parent_path());
            sweep_leftovers_once(file.parent_path());
        }
        if (!fs::is_regular_file(fs::symlink_status(file, error)) ||
            fs::file_size(file, error) > kLargestRecordBytes || error) {
            return std::nullopt;
        }
        // Only a record in a folder that passes the ownership check is trusted.
        _ensure_dir(file.parent_path());
        std::ifstream input(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(input)),
                               std::istreambuf_iterator<char>());
        const support::Json record = support::parse_json(text);
        const std::string version =
            support::trim(support::as_text(support::member(record, "version")));
        if (version.empty()) {
            return std::nullopt;
        }
        const support::Json* until = support::member(record, "until");
        return BlockedUpdate{version, support::as_text(support::member(record, "error")),
                             until != nullptr && until->is_number()
                                 ? until->get<double>()
                                 : last_change_of(file) + delay_seconds()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void clear_blocked_update() {
    std::error_code ignored;
    fs::remove(blocked_update_file(), ignored);
}

BlockDecision block_decision(const std::string& blocked_version, double until,
                             const std::string& version, double now) {
    const int order = compare_versions(version, blocked_version);
    if (version == blocked_version || order == 0) {
        return now < until ? BlockDecision::in_force : BlockDecision::expired;
    }
    return order > 0 ? BlockDecision::newer_version : BlockDecision::unrelated;
}

}  // namespace updater
