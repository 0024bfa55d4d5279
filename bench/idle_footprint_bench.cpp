// What an idle node costs: the real node against the platform simulator with no task to do,
// heartbeats and task polls flowing at their default pace, for 10 minutes or the number of
// minutes given.
//
// 1. Starts the node against an in-process simulator (no tasks) and waits for its first
//    heartbeat, then 10 s more for start-up work to settle.
// 2. Reads the node's CPU time (utime + stime from /proc/<pid>/stat), then its resident memory
//    (VmRSS) every 5 s, sleeping in between, until the time is up; reads the CPU time again.
// 3. Prints the peak and final VmRSS (and how the final one splits between the node's own
//    memory and the pages of the binary and shared libraries it maps) and the CPU seconds
//    scaled to an hour.
//
// Bounds: VmRSS at most 10 MiB throughout; at most 1 CPU second per idle hour. Exit status 0
// when both hold, 1 otherwise; the last line is the verdict.
//
// Usage: idle_footprint_bench [minutes, default 10]. Run it in a network namespace of its own
// (the dashboard port is fixed):
//   unshare -n sh -c 'ip link set lo up && build-bench/bench/idle_footprint_bench'
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "node_under_test.hpp"

namespace {

using namespace std::chrono_literals;

constexpr long kRssBoundKib = 10 * 1024;
constexpr double kCpuSecondsPerHourBound = 1.0;
constexpr auto kSettle = 10s;
constexpr auto kSampleEvery = 5s;

int run(long minutes) {
    bench::NodeUnderTest node("idle-bench", {});
    node.start();
    if (!node.wait_until_serving(2min)) {
        std::cerr << "idle_footprint_bench: the node did not start\n" << node.output();
        return 1;
    }
    std::this_thread::sleep_for(kSettle);

    const platform_sim::PlatformModelStats calls_before = node.platform().stats();
    const double cpu_before = bench::cpu_seconds(node.pid());
    const auto started = bench::Clock::now();
    const auto end = started + std::chrono::minutes(minutes);
    const long first_kib = bench::resident_kib(node.pid());
    long peak_kib = first_kib;
    long final_kib = first_kib;
    long samples = 1;
    for (auto next = started + kSampleEvery; next <= end && node.running(); next += kSampleEvery) {
        std::this_thread::sleep_until(next);
        final_kib = bench::resident_kib(node.pid());
        peak_kib = std::max(peak_kib, final_kib);
        ++samples;
    }
    if (!node.running()) {
        std::cerr << "idle_footprint_bench: the node ended during the run\n" << node.output();
        return 1;
    }
    const double cpu_after = bench::cpu_seconds(node.pid());
    const double elapsed = std::chrono::duration<double>(bench::Clock::now() - started).count();
    const platform_sim::PlatformModelStats calls_after = node.platform().stats();
    const long start_peak_kib = bench::peak_resident_kib(node.pid());
    const bench::ResidentSplit split = bench::resident_split(node.pid());
    const auto stopped = node.stop();

    const double cpu_used = cpu_after - cpu_before;
    const double cpu_per_hour = cpu_used * 3600.0 / elapsed;
    std::printf("idle for %.0f s: %d heartbeats and %d task polls answered\n", elapsed,
                calls_after.heartbeats - calls_before.heartbeats,
                calls_after.task_polls - calls_before.task_polls);
    std::printf(
        "VmRSS over %ld samples 5 s apart: first %.2f MiB, peak %.2f MiB, final %.2f MiB "
        "(bound %.0f MiB); VmHWM since start %.2f MiB\n",
        samples, bench::mib(first_kib), bench::mib(peak_kib), bench::mib(final_kib),
        bench::mib(kRssBoundKib), bench::mib(start_peak_kib));
    std::printf(
        "final VmRSS = RssAnon %.2f MiB (heap, stacks) + RssFile %.2f MiB (the binary and "
        "shared libraries mapped in)\n",
        bench::mib(split.anonymous_kib), bench::mib(split.file_kib));
    std::printf("CPU (utime + stime): %.2f s in %.0f s, %.2f s per idle hour (bound %.1f)\n",
                cpu_used, elapsed, cpu_per_hour, kCpuSecondsPerHourBound);

    std::vector<std::string> broken;
    if (peak_kib > kRssBoundKib)
        broken.push_back("peak VmRSS above 10 MiB");
    if (cpu_per_hour > kCpuSecondsPerHourBound)
        broken.push_back("more than 1 CPU second per idle hour");
    if (calls_after.heartbeats == calls_before.heartbeats)
        broken.push_back("no heartbeat during the run");
    if (stopped != 0)
        broken.push_back("the node did not stop cleanly on SIGTERM");
    if (broken.empty()) {
        std::printf("idle_footprint_bench verdict: PASS (peak VmRSS %.2f MiB, %.2f CPU s/h)\n",
                    bench::mib(peak_kib), cpu_per_hour);
        return 0;
    }
    const std::string summary = bench::joined(broken);
    std::printf("idle_footprint_bench verdict: FAIL (%s; peak VmRSS %.2f MiB, %.2f CPU s/h)\n",
                summary.c_str(), bench::mib(peak_kib), cpu_per_hour);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(bench::argument_or(argc, argv, 1, 10));
    } catch (const std::exception& error) {
        std::cerr << "idle_footprint_bench: " << error.what() << std::endl;
        return 1;
    }
}
