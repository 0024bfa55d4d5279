// The update units' journal twin: the same line format as the node's journal, written to the
// process's standard output instead of the in-memory ring (so these lines never reach the
// dashboard). Thread-safe: each line is written whole under a lock of its own.
#pragma once

#include <ostream>
#include <string_view>

namespace updater {

void _append_log(std::string_view message, std::string_view level = "INFO",
                 std::string_view channel = "UPDATE");

// Where the lines go; standard output unless a test redirects them.
void set_update_log_stream(std::ostream* stream);

}  // namespace updater
