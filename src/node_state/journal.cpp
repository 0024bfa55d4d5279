/*
 * Keeps the formatted lines in one process-wide deque, filled at the back and trimmed at the
 * front. Each line is formatted before STATE_LOCK is taken, and reads copy lines out under it, so
 * the lock covers only work on the deque. The mutex is recursive, so a thread that already holds
 * it can still journal.
 */
#include "node_state/journal.hpp"

#include <deque>

#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "support/clock.hpp"

namespace tunnel_client {

namespace {

// Platform texts (pairing and lifecycle messages, versions) reach the journal as received: a
// bound on each message keeps the ring's memory bounded whatever the platform sends.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// The returned view points into the caller's text. When a three-byte character starts at byte
// 65535, the cut begins at 65536 on a continuation byte, steps back to 65535 and drops the whole
// character.
std::string_view bounded(std::string_view message) {
    if (message.size() <= kMaxMessageBytes) {
        return message;
    }
    std::size_t cut = kMaxMessageBytes;
    // Never cut a UTF-8 sequence in two: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return message.substr(0, cut);
}

// Callers hold STATE_LOCK for as long as they use the reference.
std::deque<std::string>& ring() {
    static std::deque<std::string> lines;
    return lines;
}

}  // namespace

void append_log(std::string_view message, std::string_view level, std::string_view channel) {
    std::string line = support::format_log_line(support::local_timestamp(support::unix_now()),
                                                bounded(message), level, channel);
    const auto capacity = static_cast<std::size_t>(settings().MAX_IN_MEMORY_LOG_LINES);
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    auto& lines = ring();
    lines.push_back(std::move(line));
    while (lines.size() > capacity) {
        lines.pop_front();
    }
}

std::vector<support::LogEntry> read_logs(std::size_t limit) {
    std::vector<std::string> newest;
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        const auto& lines = ring();
        // Clamped so that the start iterator stays inside the ring: a limit of 40 over 12 lines
        // copies 12.
        std::size_t count = limit < lines.size() ? limit : lines.size();
        newest.assign(lines.end() - static_cast<std::ptrdiff_t>(count), lines.end());
    }
    // A limit of 0 also ends here, even when the ring holds lines.
    if (newest.empty()) {
        return {support::LogEntry{"", "INFO", "SYSTEM", "Aucun log disponible.",
                                  "Aucun log disponible."}};
    }
    std::vector<support::LogEntry> entries;
    entries.reserve(newest.size());
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
        entries.push_back(support::parse_log_line(*it));
    }
    return entries;
}

void clear_logs() {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    ring().clear();
}

std::vector<std::string> journal_lines() {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    // The copy is complete before the guard releases the lock.
    return {ring().begin(), ring().end()};
}

}  // namespace tunnel_client
