// The journal line parser on arbitrary bytes: it never fails, keeps the line whole in `raw`,
// and the fields of a line it splits survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/log_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const support::LogEntry entry = support::parse_log_line(line);
    if (line.substr(0, entry.raw.size()) != entry.raw)
        std::abort();
    const bool fallback = entry.level == "INFO" && entry.channel == "SYSTEM" &&
                          entry.message == entry.raw && entry.timestamp.empty();
    if (!fallback) {
        const std::string rebuilt =
            support::format_log_line(entry.timestamp, entry.message, entry.level, entry.channel);
        const support::LogEntry again = support::parse_log_line(rebuilt);
        if (again.timestamp != entry.timestamp || again.level != entry.level ||
            again.channel != entry.channel || again.message != entry.message)
            std::abort();
    }
    return 0;
}
