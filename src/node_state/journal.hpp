// The node's activity journal: a ring of the newest formatted lines, in memory only, shown on
// the dashboard's "Logs" tab. It is never written to a file and starts empty at each start.
//
// Thread-safety: append, the copy of a read and clear each hold STATE_LOCK; parsing happens
// after the lock is released, on the copied lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_line.hpp"

namespace tunnel_client {

// Appends "[now] [LEVEL] [CHANNEL] message"; the oldest lines go beyond
// MAX_IN_MEMORY_LOG_LINES.
void append_log(std::string_view message, std::string_view level = "INFO",
                std::string_view channel = "SYSTEM");

// The newest `limit` entries, newest first; a single placeholder entry when the ring is empty.
std::vector<support::LogEntry> read_logs(std::size_t limit = 40);

void clear_logs();

// The ring as it stands, oldest first (for tests and diagnostics).
std::vector<std::string> journal_lines();

}  // namespace tunnel_client
