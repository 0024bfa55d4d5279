// The journal's line format, shared by the node's in-memory journal and the update units'
// standard-output twin: "[{timestamp}] [{LEVEL}] [{CHANNEL}] {message}\n".
//
// The parser is a single forward scan: it stays linear on any input, including messages of
// several MiB. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace support {

struct LogEntry {
    std::string timestamp;
    std::string level;
    std::string channel;
    std::string message;
    std::string raw;  // the whole line without its trailing line feeds

    bool operator==(const LogEntry&) const = default;
};

// One formatted line, ending with a line feed; level and channel are upper-cased.
std::string format_log_line(std::string_view timestamp, std::string_view message,
                            std::string_view level, std::string_view channel);

// Splits a line back into its fields. A line that does not have the shape
// "[ts] [LEVEL] [CHANNEL] message" (level in A-Z, channel in A-Z and "_", no line break in
// the message) gives the fallback entry: level INFO, channel SYSTEM, the whole line as message.
LogEntry parse_log_line(std::string_view line);

}  // namespace support
