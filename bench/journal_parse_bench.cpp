// Journal line parsing against the cheapest thing any parser must do with the same line:
// one scan over its bytes and the two copies a parsed entry holds (message and raw line).
// Both run side by side in this process; the figure printed is their ratio, so it does not
// depend on how fast or busy the machine is.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/log_line.hpp"

namespace {

volatile std::size_t sink;

template <typename Work>
double seconds_for(int rounds, Work work) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        work();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    std::printf("%-14s %12s\n", "message bytes", "parse/floor");
    for (std::size_t size : {std::size_t{64}, std::size_t{64 * 1024}, std::size_t{1 << 20}}) {
        const std::string line =
            "[2026-12-16 12:00:00] [INFO] [TASK] " + std::string(size, 'a') + "\n";
        const int rounds = size < 1024 ? 200000 : (size < 100000 ? 2000 : 100);
        double best_parse = 1e9, best_floor = 1e9;
        for (int trial = 0; trial < 5; ++trial) {
            best_parse = std::min(best_parse, seconds_for(rounds, [&] {
                                      sink = support::parse_log_line(line).message.size();
                                  }));
            best_floor = std::min(best_floor, seconds_for(rounds, [&] {
                                      const void* hit = std::memchr(line.data(), '\r', line.size());
                                      std::string message = line;
                                      std::string raw = line;
                                      sink = message.size() + raw.size() + (hit != nullptr);
                                  }));
        }
        std::printf("%-14zu %12.2f\n", size, best_parse / best_floor);
    }
    return 0;
}
