/*
 * Converts the notification record to one JSON object and back, and moves that object to and from
 * disk. Saving builds the whole document in memory before it touches the folder; loading runs the
 * mirrored helpers, so each key name written on one side must match the one read on the other.
 * Keys the loader does not look up are ignored, and are gone after the next save. Nothing here
 * locks or keeps state between calls.
 */
#include "notifications/notification_record.hpp"

#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"
#include "support/leftover_sweep.hpp"

namespace tunnel_client {

namespace fs = std::filesystem;
using support::Json;

namespace {

// The file never grows past what a dozen alerts and two channels need.
constexpr std::size_t kLargestFile = 256 * 1024;

Json times_to_json(const std::map<std::string, double>& times) {
    // Starts as an object so that an empty map is written as {} and not as null.
    Json out = Json::object();
    for (const auto& [key, at] : times) {
        out[key] = at;
    }
    return out;
}

std::map<std::string, double> times_from_json(const Json& json) {
    std::map<std::string, double> out;
    for (const auto& [key, at] : json.items()) {
        out[key] = at.get<double>();
    }
    return out;
}

Json channel_to_json(const ChannelRecord& channel) {
    Json told = Json::object();
    for (const auto& [key, alert] : channel.told) {
        told[key] = Json{{"at", alert.at}, {"title", alert.title}};
    }
    // "last" is left out when the channel has sent nothing yet, whereas the other three keys are
    // written even when empty or zero.
    Json out{{"told", told}, {"failures", channel.failures}, {"retry_at", channel.retry_at}};
    if (channel.last) {
        out["last"] = Json{{"at", channel.last->at},       {"kind", channel.last->kind},
                           {"alert", channel.last->alert}, {"ok", channel.last->ok},
                           {"error", channel.last->error}};
    }
    return out;
}

// A missing key or a value of the wrong type throws here, and the whole load fails with it. A new
// field therefore needs a `contains` test, as "last" has, or records saved before it existed would
// be refused.
ChannelRecord channel_from_json(const Json& json) {
    ChannelRecord channel;
    for (const auto& [key, alert] : json.at("told").items()) {
        channel.told[key] = {alert.at("at").get<double>(), alert.at("title").get<std::string>()};
    }
    channel.failures = json.at("failures").get<int>();
    channel.retry_at = json.at("retry_at").get<double>();
    if (json.contains("last")) {
        const Json& last = json.at("last");
        channel.last = LastSending{last.at("at").get<double>(), last.at("kind").get<std::string>(),
                                   last.at("alert").get<std::string>(), last.at("ok").get<bool>(),
                                   last.at("error").get<std::string>()};
    }
    return channel;
}

}  // namespace

NotificationRecord load_notification_record(const fs::path& file) {
    std::error_code missing;
    // Looks at the name itself without following a link, so a dangling link does not count as a
    // missing file: it goes on to the open, which fails and throws.
    if (!fs::exists(fs::symlink_status(file, missing))) {
        return {};
    }
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            throw NotificationRecordError("lecture impossible");
        }
        std::string text;
        // Asks for one byte more than the limit to tell a full file from an oversized one: 262144
        // bytes pass, while a longer file yields 262145 and is refused without being read further.
        // A short read is normal here, and `gcount` gives the true length.
        text.resize(kLargestFile + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kLargestFile) {
            throw NotificationRecordError("fichier trop grand");
        }
        const Json json = support::parse_json(text);
        NotificationRecord record;
        record.seen_since = times_from_json(json.at("seen_since"));
        record.gone_since = times_from_json(json.at("gone_since"));
        for (const auto& [key, channel] : json.at("channels").items()) {
            record.channels[key] = channel_from_json(channel);
        }
        return record;
    } catch (const NotificationRecordError& error) {
        // Adds the path to the short messages thrown above; the next handler does the same for
        // parse and conversion errors, so callers have one type to catch.
        throw NotificationRecordError(file.string() + " : " + error.what());
    } catch (const std::exception& error) {
        throw NotificationRecordError(file.string() + " : " + error.what());
    }
}

void save_notification_record(const fs::path& file, const NotificationRecord& record) {
    Json channels = Json::object();
    for (const auto& [key, channel] : record.channels) {
        channels[key] = channel_to_json(channel);
    }
    const Json json{{"seen_since", times_to_json(record.seen_since)},
                    {"gone_since", times_to_json(record.gone_since)},
                    {"channels", channels}};
    const fs::path folder = file.parent_path();
    fs::create_directories(folder);
    // `is_directory` follows links, so the link test has to be made separately, and both come
    // before `secure_dir` acts on the folder.
    if (fs::is_symlink(fs::symlink_status(folder)) || !fs::is_directory(folder)) {
        throw fs::filesystem_error("dossier d'état refusé (lien ou fichier)", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    support::files::secure_dir(folder);
    auto temp = support::files::ExclusiveFile::create(folder, NOTIFICATION_RECORD_TEMP_PREFIX,
                                                      NOTIFICATION_RECORD_TEMP_SUFFIX);
    // Covers the temporary file from here until `release`, so a failed write, sync or rename does
    // not leave it to the next sweep.
    support::files::TempFileGuard guard(temp.path());
    temp.write(json.dump());
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    temp.sync();
    temp.close();
    support::files::atomic_replace(temp.path(), file);
    guard.release();
}

// Matches on the prefix and suffix that saving uses, not on the name of `file`, so records sharing
// a folder also share this sweep.
std::size_t sweep_notification_record_leftovers(const fs::path& file) noexcept {
    return support::files::sweep_leftover_files(file.parent_path(), NOTIFICATION_RECORD_TEMP_PREFIX,
                                                NOTIFICATION_RECORD_TEMP_SUFFIX,
                                                support::files::leftover_cutoff());
}

}  // namespace tunnel_client
