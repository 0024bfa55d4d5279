// The blocked update record: a small file in UPDATES_DIR ("blocked-update.json") that the
// update helper writes when an apply fails after the node has ended, so that the node it starts
// again does not download and apply the same package in a loop. The node reads it at boot into
// its update state map (`blocked_update_version`, `blocked_update_reason`,
// `blocked_update_until`, and the error under `last_update_error`); a later successful apply
// removes it.
//
// A block is not for ever: it lifts BLOCKED_UPDATE_DELAY after the failure (the failure may
// have been a full disk or a file in use, gone a day later) and as soon as a version newer
// than the blocked one is announced. `block_decision` says which; the scheduler lifts it.
//
// Contract: the file holds {"version": ..., "error": ..., "until": seconds since the epoch};
// it is replaced atomically (through "blocked-update-*.tmp" beside it, flushed before it is
// renamed) and is owner-only. The first reading or writing of the record in a process removes
// the temporary files that killed processes left in its folder (support/leftover_sweep.hpp). A
// missing, unreadable or malformed file, or one in an update folder that fails the ownership check,
// reads as no record; a record without "until" (written by an earlier release) lasts
// BLOCKED_UPDATE_DELAY from the file's last change. Thread-safety: each call works on the file
// alone; two writers at once leave one of the two records whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::chrono::hours BLOCKED_UPDATE_DELAY{24};

struct BlockedUpdate {
    std::string version;
    std::string error;
    // When the block lifts, in seconds since the Unix epoch; 0 when recording: the update
    // clock's now plus BLOCKED_UPDATE_DELAY.
    double until = 0;
};

inline constexpr std::string_view BLOCKED_UPDATE_TEMP_PREFIX = "blocked-update-";
inline constexpr std::string_view BLOCKED_UPDATE_TEMP_SUFFIX = ".tmp";

std::filesystem::path blocked_update_file();

// Writes the record (creating UPDATES_DIR when needed) and returns it as written; raises on a
// file-system failure.
BlockedUpdate record_blocked_update(const BlockedUpdate& blocked);
std::optional<BlockedUpdate> load_blocked_update();
// Removes the record; no error when there is none.
void clear_blocked_update();

enum class BlockDecision {
    in_force,       // the version is the blocked one and its delay runs
    expired,        // the version is the blocked one, but its delay is over
    newer_version,  // the version is newer than the blocked one
    unrelated,      // an older version: the block stays, but does not concern it
};

// What the block `blocked` (version, until) means for `version` at `now`. Versions compare as
// the update units compare them ("1.2" is "1.2.0").
BlockDecision block_decision(const std::string& blocked_version, double until,
                             const std::string& version, double now);

}  // namespace updater
