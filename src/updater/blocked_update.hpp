// The blocked update record: a small file in UPDATES_DIR ("blocked-update.json") that the
// update helper writes when an apply fails after the node has ended, so that the node it starts
// again does not download and apply the same package in a loop. The node reads it at boot into
// its update state map (`blocked_update_version`, `last_update_error`); a later successful
// apply removes it.
//
// Contract: the file holds {"version": ..., "error": ...}; it is replaced atomically and is
// owner-only. A missing, unreadable or malformed file, or one in an update folder that fails
// the ownership check, reads as no record. Thread-safety: each call works on the file alone;
// two writers at once leave one of the two records whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace updater {

struct BlockedUpdate {
    std::string version;
    std::string error;
};

std::filesystem::path blocked_update_file();

// Writes the record (creating UPDATES_DIR when needed); raises on a file-system failure.
void record_blocked_update(const BlockedUpdate& blocked);
std::optional<BlockedUpdate> load_blocked_update();
// Removes the record; no error when there is none.
void clear_blocked_update();

}  // namespace updater
