/*
 * Formats each message into one line and writes it to a process-wide stream; one mutex guards both
 * the pointer to that stream and the writes through it.
 */
#include "updater/update_log.hpp"

#include <iostream>
#include <mutex>

#include "support/clock.hpp"
#include "support/log_line.hpp"

namespace updater {

namespace {

std::mutex output_lock;
std::ostream* output = &std::cout;

}  // namespace

void _append_log(std::string_view message, std::string_view level, std::string_view channel) {
    // Built before the lock is taken, so formatting never delays another writer.
    std::string line = support::format_log_line(support::local_timestamp(support::unix_now()),
                                                message, level, channel);
    std::lock_guard<std::mutex> guard(output_lock);
    *output << line << std::flush;
}

void set_update_log_stream(std::ostream* stream) {
    std::lock_guard<std::mutex> guard(output_lock);
    output = stream != nullptr ? stream : &std::cout;
}

}  // namespace updater
