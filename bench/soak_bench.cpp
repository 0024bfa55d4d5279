// The real node under a continuous stream of store / return / delete tasks (blobs of 4 KiB to
// 1 MiB) for 30 minutes, or the number of minutes given, against the platform simulator:
// nothing may pile up over time.
//
// 1. Starts the node against an in-process simulator and waits for its first heartbeat.
// 2. Feeds tasks without pause. After the first minute, lets the queued tasks finish and takes
//    the node's quiet footprint: resident memory (VmRSS), open descriptors and the files in its
//    TMPDIR (lowest of five readings, see node_under_test.hpp); then feeds again.
// 3. Prints the node's memory and descriptors every five minutes along the way.
// 4. At the end, lets the queued tasks finish, takes the footprint again and compares: memory
//    within 1 MiB of the first reading, no more descriptors, the same temporary files. Then
//    has every blob the platform saw confirmed returned; the platform checks each against the
//    digest it recorded. Finally stops the node with SIGTERM.
//
// Verdict: exit status 0 when every bound holds, no task failed and every confirmed blob came
// back intact; 1 otherwise.
//
// Usage: soak_bench [minutes, default 30]. Run it in a network namespace of its own (the
// dashboard port is fixed):  unshare -n sh -c 'ip link set lo up && build-bench/bench/soak_bench'
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "node_under_test.hpp"

namespace {

using namespace std::chrono_literals;

constexpr long kRssSlackKib = 1024;
constexpr auto kFirstReadingAfter = 1min;
constexpr auto kProgressEvery = 5min;
constexpr auto kDrainLimit = 2min;

void print_footprint(const char* when, const bench::Footprint& footprint) {
    std::printf("%s: VmRSS %.2f MiB, %ld open descriptors, TMPDIR %ld files / %lld bytes\n", when,
                bench::mib(footprint.rss_kib), footprint.fds, footprint.temp.files,
                footprint.temp.bytes);
}

int run(long minutes) {
    bench::NodeUnderTest node("soak-bench", bench::busy_node_environment());
    node.start();
    if (!node.wait_until_serving(2min)) {
        std::cerr << "soak_bench: the node did not start\n" << node.output();
        return 1;
    }
    const auto started = bench::Clock::now();
    const auto end = started + std::chrono::minutes(minutes);
    bench::TaskStream stream(node.platform(), "soak-blob-", 20261216);
    std::vector<std::string> broken;

    std::this_thread::sleep_until(started + kFirstReadingAfter);
    if (!stream.drain(kDrainLimit))
        broken.push_back("tasks stuck before the first reading");
    const bench::Footprint first = node.quiet_footprint();
    stream.resume();
    print_footprint("after the first minute", first);
    std::fflush(stdout);

    for (auto next = started + kProgressEvery; next < end && node.running();
         next += kProgressEvery) {
        std::this_thread::sleep_until(next);
        const bench::TaskTotals totals = stream.totals();
        std::printf("%3lld min: VmRSS %.2f MiB, %ld descriptors; tasks completed %ld, failed %ld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::minutes>(next - started).count()),
                    bench::mib(bench::resident_kib(node.pid())), bench::open_fd_count(node.pid()),
                    totals.completed, totals.failed);
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(end);
    if (!node.running()) {
        std::cerr << "soak_bench: the node ended during the run\n" << node.output();
        return 1;
    }

    if (!stream.drain(kDrainLimit))
        broken.push_back("tasks stuck before the last reading");
    const bench::Footprint last = node.quiet_footprint();
    const long peak_kib = bench::peak_resident_kib(node.pid());
    const bench::TaskTotals totals = stream.totals();
    const bench::ReturnCheck returned = stream.return_every_confirmed_blob(kDrainLimit);
    const auto stopped = node.stop();

    print_footprint("at the end            ", last);
    const long rss_growth = last.rss_kib - first.rss_kib;
    std::printf(
        "over %ld min: %ld tasks (%ld stores of %.1f MiB in all, %ld returns, %ld deletes), "
        "%ld completed, %ld failed\n",
        minutes, totals.queued, totals.stores, static_cast<double>(totals.stored_bytes) / 1048576.0,
        totals.returns, totals.deletes, totals.completed, totals.failed);
    std::printf(
        "VmRSS growth %+ld KiB of the %ld KiB allowed; descriptors %+ld (0 allowed); TMPDIR "
        "files %+ld, bytes %+lld (0 allowed); node peak VmRSS (VmHWM) %.2f MiB\n",
        rss_growth, kRssSlackKib, last.fds - first.fds, last.temp.files - first.temp.files,
        last.temp.bytes - first.temp.bytes, bench::mib(peak_kib));
    std::printf("confirmed blobs returned intact at the end: %zu of %zu\n",
                returned.returned_intact, returned.confirmed);

    if (rss_growth > kRssSlackKib)
        broken.push_back("VmRSS grew by " + std::to_string(rss_growth) + " KiB");
    if (last.fds > first.fds)
        broken.push_back("open descriptors grew by " + std::to_string(last.fds - first.fds));
    if (last.temp.files != first.temp.files || last.temp.bytes != first.temp.bytes)
        broken.push_back("TMPDIR changed");
    if (totals.failed != 0)
        broken.push_back(std::to_string(totals.failed) + " tasks failed");
    if (totals.completed + totals.failed != totals.queued)
        broken.push_back("not every queued task finished");
    for (const std::string& report : stream.failure_reports())
        std::printf("  failed: %s\n", report.c_str());
    for (std::size_t i = 0; i < returned.problems.size() && i < 3; ++i)
        broken.push_back(returned.problems[i]);
    if (returned.problems.size() > 3)
        broken.push_back(std::to_string(returned.problems.size() - 3) + " more return problems");
    if (returned.confirmed == 0)
        broken.push_back("no confirmed blob to return");
    if (stopped != 0)
        broken.push_back("the node did not stop cleanly on SIGTERM");

    if (broken.empty()) {
        std::printf(
            "soak_bench verdict: PASS (VmRSS %+ld KiB, descriptors %+ld, TMPDIR "
            "unchanged, %zu blobs returned intact)\n",
            rss_growth, last.fds - first.fds, returned.returned_intact);
        return 0;
    }
    const std::string summary = bench::joined(broken);
    std::printf("soak_bench verdict: FAIL (%s)\n", summary.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(bench::argument_or(argc, argv, 1, 30));
    } catch (const std::exception& error) {
        std::cerr << "soak_bench: " << error.what() << std::endl;
        return 1;
    }
}
