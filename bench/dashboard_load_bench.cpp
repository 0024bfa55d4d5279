// The dashboard under load while the node works: GET "/" of the real node hit by wrk (2 threads,
// 8 connections, 60 s or the number of seconds given) while a continuous stream of store /
// return / delete tasks (blobs of 4 KiB to 1 MiB) flows from the platform simulator.
//
// 1. Starts the node against an in-process simulator and waits for its first heartbeat.
// 2. Warm-up: tasks flow and wrk runs for 10 s. Then the queued tasks finish and the node's
//    quiet footprint is read: VmRSS and open descriptors (lowest of five readings, see
//    node_under_test.hpp).
// 3. Tasks flow again and wrk runs for the full duration; then the queued tasks finish and the
//    footprint is read again.
//
// Bounds: no non-2xx answer and no socket error from wrk; every queued task completed (none
// failed under the load); VmRSS at most 1 MiB above the warm-up reading, no more descriptors.
// Exit status 0 when they all hold, 1 otherwise; the last line is the verdict.
//
// Usage: dashboard_load_bench [seconds, default 60]. Run it in a network namespace of its own
// (the dashboard port is fixed):
//   unshare -n sh -c 'ip link set lo up && build-bench/bench/dashboard_load_bench'
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "node_under_test.hpp"

namespace {

using namespace std::chrono_literals;

constexpr long kRssSlackKib = 1024;
constexpr long kWarmUpSeconds = 10;
constexpr auto kDrainLimit = 2min;

struct WrkRun {
    long requests = 0;
    double requests_per_second = 0;
    std::string p99;
    long non_2xx = 0;
    long socket_errors = 0;
};

long number_after(const std::string& text, const std::string& pattern) {
    std::smatch found;
    return std::regex_search(text, found, std::regex(pattern)) ? std::stol(found[1]) : 0;
}

// Runs wrk on the node's page. The URL gives wrk its Host header, 127.0.0.1:5040, the only
// one (with localhost:5040) the dashboard answers.
std::optional<WrkRun> run_wrk(long seconds) {
    const std::string command =
        "wrk -t2 -c8 -d" + std::to_string(seconds) +
        "s --latency http://127.0.0.1:" + std::to_string(bench::kDashboardPort) + "/ 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
        text += buffer;
    if (pclose(pipe) != 0) {
        std::cerr << text;
        return std::nullopt;
    }
    WrkRun run;
    std::smatch found;
    run.requests = number_after(text, R"((\d+) requests in)");
    if (std::regex_search(text, found, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        run.requests_per_second = std::stod(found[1]);
    if (std::regex_search(text, found, std::regex(R"(\n\s+99%\s+(\S+))")))
        run.p99 = found[1];
    run.non_2xx = number_after(text, R"(Non-2xx or 3xx responses:\s+(\d+))");
    if (std::regex_search(
            text, found,
            std::regex(
                R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
        for (int i = 1; i <= 4; ++i)
            run.socket_errors += std::stol(found[i]);
    }
    if (run.requests == 0) {
        std::cerr << text;
        return std::nullopt;
    }
    return run;
}

int run(long seconds) {
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        std::cout << "dashboard_load_bench: wrk is not installed; skipped." << std::endl;
        return 0;
    }
    bench::NodeUnderTest node("load-bench", bench::busy_node_environment());
    node.start();
    if (!node.wait_until_serving(2min)) {
        std::cerr << "dashboard_load_bench: the node did not start\n" << node.output();
        return 1;
    }
    bench::TaskStream stream(node.platform(), "load-blob-", 20261217);
    std::vector<std::string> broken;

    const auto warm_up = run_wrk(kWarmUpSeconds);
    if (!stream.drain(kDrainLimit))
        broken.push_back("tasks stuck after the warm-up");
    const bench::Footprint first = node.quiet_footprint();
    const bench::TaskTotals before = stream.totals();

    stream.resume();
    const auto loaded = run_wrk(seconds);
    if (!stream.drain(kDrainLimit))
        broken.push_back("tasks stuck after the load");
    const bench::Footprint last = node.quiet_footprint();
    const bench::TaskTotals after = stream.totals();
    const auto stopped = node.stop();

    if (!warm_up || !loaded) {
        std::printf("dashboard_load_bench verdict: FAIL (wrk did not run)\n");
        return 1;
    }
    std::printf(
        "GET / under wrk -t2 -c8 -d%lds, tasks flowing: %ld requests (%.0f req/s, p99 "
        "%s); non-2xx %ld, socket errors %ld (0 allowed)\n",
        seconds, loaded->requests, loaded->requests_per_second, loaded->p99.c_str(),
        loaded->non_2xx, loaded->socket_errors);
    std::printf(
        "tasks during the load: %ld queued (%ld stores, %ld returns, %ld deletes), %ld "
        "completed, %ld failed; over the whole run %ld of %ld completed\n",
        after.queued - before.queued, after.stores - before.stores, after.returns - before.returns,
        after.deletes - before.deletes, after.completed - before.completed,
        after.failed - before.failed, after.completed, after.queued);
    std::printf(
        "node after the warm-up: VmRSS %.2f MiB, %ld descriptors; at the end: VmRSS %.2f "
        "MiB, %ld descriptors\n",
        bench::mib(first.rss_kib), first.fds, bench::mib(last.rss_kib), last.fds);
    const long rss_growth = last.rss_kib - first.rss_kib;
    std::printf("VmRSS growth %+ld KiB of the %ld KiB allowed; descriptors %+ld (0 allowed)\n",
                rss_growth, kRssSlackKib, last.fds - first.fds);
    for (const std::string& report : stream.failure_reports())
        std::printf("  failed: %s\n", report.c_str());

    if (warm_up->non_2xx + loaded->non_2xx != 0)
        broken.push_back("non-2xx answers");
    if (warm_up->socket_errors + loaded->socket_errors != 0)
        broken.push_back("socket errors");
    if (after.failed != 0)
        broken.push_back(std::to_string(after.failed) + " tasks failed");
    if (after.completed != after.queued)
        broken.push_back("not every queued task completed");
    if (after.completed == before.completed)
        broken.push_back("no task completed during the load");
    if (rss_growth > kRssSlackKib)
        broken.push_back("VmRSS grew by " + std::to_string(rss_growth) + " KiB");
    if (last.fds > first.fds)
        broken.push_back("open descriptors grew by " + std::to_string(last.fds - first.fds));
    if (stopped != 0)
        broken.push_back("the node did not stop cleanly on SIGTERM");

    if (broken.empty()) {
        std::printf(
            "dashboard_load_bench verdict: PASS (%ld requests, 0 errors, %ld tasks "
            "completed, 0 failed, VmRSS %+ld KiB, descriptors %+ld)\n",
            loaded->requests, after.completed - before.completed, rss_growth, last.fds - first.fds);
        return 0;
    }
    const std::string summary = bench::joined(broken);
    std::printf("dashboard_load_bench verdict: FAIL (%s)\n", summary.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(bench::argument_or(argc, argv, 1, 60));
    } catch (const std::exception& error) {
        std::cerr << "dashboard_load_bench: " << error.what() << std::endl;
        return 1;
    }
}
