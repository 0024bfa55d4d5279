#include "updater/blocked_update.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"
#include "support/text.hpp"
#include "updater/update_paths.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// A record is a version and one error text: anything larger is not one of ours.
constexpr std::uintmax_t kLargestRecordBytes = 64 * 1024;

}  // namespace

fs::path blocked_update_file() {
    return UPDATES_DIR() / "blocked-update.json";
}

void record_blocked_update(const BlockedUpdate& blocked) {
    const fs::path target = blocked_update_file();
    _ensure_dir(target.parent_path());
    const support::Json record{{"version", blocked.version}, {"error", blocked.error}};
    support::files::ExclusiveFile file =
        support::files::ExclusiveFile::create(target.parent_path(), "blocked-update-", ".tmp");
    support::files::TempFileGuard guard(file.path());
    file.write(record.dump(2, ' ', false, support::Json::error_handler_t::replace) + "\n");
    file.close();
    support::files::atomic_replace(file.path(), target);
    guard.release();
}

std::optional<BlockedUpdate> load_blocked_update() {
    try {
        const fs::path file = blocked_update_file();
        std::error_code error;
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
        return BlockedUpdate{version, support::as_text(support::member(record, "error"))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void clear_blocked_update() {
    std::error_code ignored;
    fs::remove(blocked_update_file(), ignored);
}

}  // namespace updater
