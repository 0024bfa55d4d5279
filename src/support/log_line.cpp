/*
 * Writes journal lines and takes them apart again. parse_log_line drops the trailing line feeds,
 * then drives one Scanner through the bracketed fields; the steps share its position, which only
 * moves forward, so their order is the line format itself. The fields stay views into the line
 * until the whole shape has matched, and only then are copied into the entry.
 */
#include "support/log_line.hpp"

#include "support/text.hpp"

namespace support {

// The message goes in unchanged, so one with a line feed in its middle yields a line that
// parse_log_line answers with its fallback entry.
std::string format_log_line(std::string_view timestamp, std::string_view message,
                            std::string_view level, std::string_view channel) {
    std::string line;
    line.reserve(timestamp.size() + message.size() + level.size() + channel.size() + 8);
    line += '[';
    line += timestamp;
    line += "] [";
    line += to_upper_ascii(level);
    line += "] [";
    line += to_upper_ascii(channel);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

namespace {

// A cursor over the line; every step either advances or reports no match.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }

    bool consume(char c) {
        if (at_end() || text_[pos_] != c) {
            return false;
        }
        ++pos_;
        return true;
    }

    // One or more characters accepted by `accept`, ending at `close` (not consumed into the
    // field). Returns false when the run is empty or the closing character never comes.
    template <typename Accept>
    bool field_until(char close, Accept accept, std::string_view& field) {
        size_t start = pos_;
        while (!at_end() && text_[pos_] != close && accept(text_[pos_])) {
            ++pos_;
        }
        if (pos_ == start || !consume(close)) {
            return false;
        }
        // consume has already moved past `close`, hence the -1: in "[INFO]" the field starts at 1,
        // pos_ is 6, and the length is 6 - 1 - 1 = 4.
        field = text_.substr(start, pos_ - 1 - start);
        return true;
    }

    // One or more white-space characters, taken greedily.
    bool blanks() {
        size_t start = pos_;
        while (!at_end() && is_blank_char(text_[pos_])) {
            ++pos_;
        }
        return pos_ > start;
    }

    std::string_view rest() const { return text_.substr(pos_); }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

LogEntry parse_log_line(std::string_view line) {
    while (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    Scanner scan(line);
    std::string_view timestamp, level, channel;
    // The && chain stops at the first step that fails. The timestamp may hold anything but ']',
    // and the last blanks() takes all blanks before the message, so its indentation survives only
    // in `raw`.
    bool matched = scan.consume('[') && scan.field_until(']', [](char) { return true; }, timestamp) &&
                   scan.blanks() && scan.consume('[') &&
                   scan.field_until(']', is_capital, level) && scan.blanks() && scan.consume('[') &&
                   scan.field_until(']', [](char c) { return is_capital(c) || c == '_'; }, channel) &&
                   scan.blanks() && scan.rest().find('\n') == std::string_view::npos;
    if (!matched) {
        return LogEntry{"", "INFO", "SYSTEM", std::string(line), std::string(line)};
    }
    return LogEntry{std::string(timestamp), std::string(level), std::string(channel),
                    std::string(scan.rest()), std::string(line)};
}

}  // namespace support
