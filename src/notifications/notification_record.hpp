// What the node remembers of its notifications, across restarts: which alert each channel has
// told the owner of (and when, for the daily reminder), when each alert was first seen (for
// the grace period) or last seen gone (for the clearing), each channel's run of failures with
// the time of its next try, and its last sending for the page.
//
// Kept in "notifications.json" of the node's state folder (beside the history), written whole
// through an exclusive owner-only temporary file ("qvix-notifications-*.tmp" beside it),
// flushed, then renamed over the old one: the old record or the new one, never a mix. It holds
// no secret. A missing file is an empty record; a damaged one throws, and the dispatcher then
// starts from an empty record. The dispatcher sweeps the temporary files killed processes left
// when it starts (`sweep_notification_record_leftovers`).
//
// Thread-safety: the functions touch only their arguments and the file; the caller serialises
// writers of one file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel_client {

inline constexpr std::string_view NOTIFICATION_RECORD_TEMP_PREFIX = "qvix-notifications-";
inline constexpr std::string_view NOTIFICATION_RECORD_TEMP_SUFFIX = ".tmp";

struct LastSending {
    double at = 0.0;
    std::string kind;   // "alerte", "rappel", "resolue" or "test"
    std::string alert;  // the alert's key
    bool ok = false;
    std::string error;  // scrubbed of the channel's secrets

    bool operator==(const LastSending&) const = default;
};

struct ToldAlert {
    double at = 0.0;     // last alert or reminder sent
    std::string title;   // for the clearing, once the alert itself is gone
    bool operator==(const ToldAlert&) const = default;
};

struct ChannelRecord {
    std::map<std::string, ToldAlert> told;  // by alert key
    int failures = 0;                        // consecutive
    double retry_at = 0.0;                   // nothing is sent before it
    std::optional<LastSending> last;

    bool operator==(const ChannelRecord&) const = default;
};

struct NotificationRecord {
    std::map<std::string, double> seen_since;  // active alerts: first seen in this episode
    std::map<std::string, double> gone_since;  // told alerts now absent: absent since
    std::map<std::string, ChannelRecord> channels;  // by channel key

    bool operator==(const NotificationRecord&) const = default;
};

class NotificationRecordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The record in `file`; empty when the file does not exist. Throws NotificationRecordError
// when it cannot be read or parsed.
NotificationRecord load_notification_record(const std::filesystem::path& file);

// Writes `record` to `file` atomically and owner-only, making its folder (owner-only) when
// missing. Throws std::exception on failure, leaving the old file in place.
void save_notification_record(const std::filesystem::path& file, const NotificationRecord& record);

// Removes the temporary files of `file` that killed processes left beside it, those older than
// this process (support/leftover_sweep.hpp); errors are ignored. Returns how many went.
std::size_t sweep_notification_record_leftovers(const std::filesystem::path& file) noexcept;

}  // namespace tunnel_client
