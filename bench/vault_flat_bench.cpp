// The node flat at any vault size: a real vault folder of 1 000 objects and one of 1 000 000
// (index and object files, under the vault key the simulator hands out), each under the real
// node in turn, measured the same way:
//   - the time from the node's start to its first task poll, and from SIGTERM to its end;
//   - idle with the audit at its default pace (or the period the third argument gives, 0 for
//     none): the node's CPU seconds per hour (its threads' time on a processor, in
//     nanoseconds; utime + stime, in 10 ms ticks, printed beside it) and the longest gap
//     between two task polls, for `seconds` per side;
//   - then started again with a short audit period, so that the audit reads at its cap
//     (QUARVIX_AUDIT_MAX_MBPS, 5 here): the bytes the node read (/proc/PID/io rchar) per second
//     against the cap, and the node's CPU per blob verified, for a quarter of `seconds`.
// Ratios are the 1 000 000 side against the 1 000 side of the same run. Goals: CPU and time
// to first poll <= 1.2x; the longest gap the idle cadence's own (8 s plus the pass); the read
// rate never above the cap.
//
// Building the million-object vault takes a few minutes (SQLite records in transactions of
// 10 000, a file of 1 KiB per object) and about 5 GB of disk.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "node_under_test.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"
#include "vault/sealed_index.hpp"

namespace {

using namespace std::chrono_literals;
namespace crypto = support::crypto;
namespace fs = std::filesystem;
using support::Json;

constexpr std::size_t kBatch = 10000;
constexpr std::size_t kObjectBytes = 1024;
constexpr double kAuditCapMbps = 5.0;

crypto::Aes256Key raw_key(const std::string& key_b64) {
    const std::string raw = *crypto::base64_decode_strict(key_b64);
    crypto::Aes256Key key{};
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

// Lays out `count` single-object blobs of kObjectBytes under `root` with the node's key.
void build_vault(const fs::path& root, const std::string& key_b64, std::size_t count) {
    const auto started = bench::Clock::now();
    vault::LocalVault vault(root, key_b64, 32, vault::VaultFolders::create_all);
    const std::string content(kObjectBytes, 'q');
    const std::string digest = crypto::sha256_hex(content);
    {
        const fs::path first = root / "premier.blob";
        std::ofstream(first, std::ios::binary) << content;
        vault.store_blob("blob-000000000", first, false);
    }
    std::optional<vault::SealedIndex> index =
        vault::SealedIndex::open(vault.index_path(), raw_key(key_b64));
    std::vector<std::pair<std::string, Json>> records;
    for (std::size_t i = 1; i < count; ++i) {
        const std::string name = crypto::random_hex(16);
        const std::string relative = ".qvix-vault/objects/" + name.substr(0, 2) + "/" +
                                     name.substr(2, 2) + "/" + name + ".bin";
        const fs::path object = root / relative;
        std::error_code ignored;
        fs::create_directories(object.parent_path(), ignored);
        std::ofstream(object, std::ios::binary) << content;
        char id[40];
        std::snprintf(id, sizeof id, "blob-%09zu", i);
        records.emplace_back(id, Json{{"mode", "single"},
                                      {"paths", {relative}},
                                      {"checksums", {{relative, digest}}},
                                      {"size_bytes", kObjectBytes}});
        if (records.size() == kBatch || i + 1 == count) {
            index->put_all(records);
            records.clear();
        }
    }
    std::printf("  built %zu objects in %.0f s\n", count,
                std::chrono::duration<double>(bench::Clock::now() - started).count());
}

long long read_chars(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

struct Side {
    std::size_t objects = 0;
    double first_poll_seconds = 0.0;
    double stop_seconds = 0.0;
    double cpu_per_hour = 0.0;
    double longest_gap = 0.0;
    int polls = 0;
    double read_mbps = 0.0;
    double cpu_us_per_blob = 0.0;
};

// Starts the node and waits for its first task poll; the seconds it took.
double start_until_first_poll(bench::NodeUnderTest& node) {
    const int before = node.platform().stats().task_polls;
    const auto started = bench::Clock::now();
    node.start();
    while (node.platform().stats().task_polls == before &&
           bench::Clock::now() - started < 5min)
        std::this_thread::sleep_for(2ms);
    return std::chrono::duration<double>(bench::Clock::now() - started).count();
}

// One of the audit's counters (a family without labels), from /metrics.
long long audit_counter(const std::string& family) {
    httplib::Client dashboard("127.0.0.1", bench::kDashboardPort);
    const auto answer = dashboard.Get("/metrics");
    if (!answer)
        return 0;
    std::istringstream lines(answer->body);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(family + " ", 0) == 0)
            return std::stoll(line.substr(line.find(' ') + 1));
    return 0;
}

double stop_seconds(bench::NodeUnderTest& node) {
    const auto started = bench::Clock::now();
    node.stop();
    return std::chrono::duration<double>(bench::Clock::now() - started).count();
}

// The vault's figures as /metrics shows them, to see that the node holds the vault.
std::string vault_figures() {
    httplib::Client dashboard("127.0.0.1", bench::kDashboardPort);
    const auto answer = dashboard.Get("/metrics");
    std::string found;
    if (!answer)
        return "(no answer)";
    std::istringstream lines(answer->body);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("quarvix_vault_objects ", 0) == 0 || line.rfind("quarvix_audit_", 0) == 0)
            found += " " + line + ";";
    return found;
}

Side measure(std::size_t objects, long seconds, const std::string& idle_audit_period) {
    Side side;
    side.objects = objects;
    std::printf("%zu objects:\n", objects);
    // The idle phase's audit period: the default (30 days) unless one is given (0: off).
    std::vector<std::string> idle_environment;
    if (!idle_audit_period.empty())
        idle_environment.push_back("QUARVIX_AUDIT_PERIOD_DAYS=" + idle_audit_period);
    bench::NodeUnderTest node("flat-" + std::to_string(objects), idle_environment);
    // A first start for the key the platform hands out; the vault is laid out under it, in
    // the node's default storage folder.
    node.start();
    if (!node.wait_until_serving(2min))
        throw std::runtime_error("the node did not start:\n" + node.output());
    const std::string key = node.platform().vault_keys().begin()->second;
    node.stop();
    build_vault(node.program().parent_path() / "stockage", key, objects);

    side.first_poll_seconds = start_until_first_poll(node);
    std::this_thread::sleep_for(10s);  // the first passes and their heartbeat
    const double cpu_before = bench::thread_cpu_seconds(node.pid());
    const double ticks_before = bench::cpu_seconds(node.pid());
    const auto started = bench::Clock::now();
    int polls = node.platform().stats().task_polls;
    auto last_poll = bench::Clock::now();
    while (bench::Clock::now() - started < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(20ms);
        const int now_polls = node.platform().stats().task_polls;
        if (now_polls != polls) {
            const auto at = bench::Clock::now();
            side.longest_gap =
                std::max(side.longest_gap, std::chrono::duration<double>(at - last_poll).count());
            last_poll = at;
            side.polls += now_polls - polls;
            polls = now_polls;
        }
    }
    const double elapsed = std::chrono::duration<double>(bench::Clock::now() - started).count();
    side.cpu_per_hour = (bench::thread_cpu_seconds(node.pid()) - cpu_before) * 3600.0 / elapsed;
    const double ticks_per_hour = (bench::cpu_seconds(node.pid()) - ticks_before) * 3600.0 / elapsed;
    std::printf("  /metrics:%s\n", vault_figures().c_str());
    side.stop_seconds = stop_seconds(node);
    std::printf("  first poll %.2f s, stop %.2f s, CPU %.3f s/h (ticks: %.2f), %d polls, longest "
                "gap %.2f s\n",
                side.first_poll_seconds, side.stop_seconds, side.cpu_per_hour, ticks_per_hour,
                side.polls, side.longest_gap);

    // The audit at its cap: a period far too short for the cap to cover the vault in it.
    node.set_environment({"QUARVIX_AUDIT_PERIOD_DAYS=0.0001",
                          "QUARVIX_AUDIT_MAX_MBPS=" + std::to_string(kAuditCapMbps)});
    node.start();
    node.wait_until_serving(2min);
    std::this_thread::sleep_for(5s);
    const long long read_before = read_chars(node.pid());
    const long long audit_before = audit_counter("quarvix_audit_bytes_read_total");
    const long long verified_before = audit_counter("quarvix_audit_blobs_verified_total");
    const double audit_cpu_before = bench::thread_cpu_seconds(node.pid());
    const auto audit_started = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(std::max(20L, seconds / 4)));
    const double audit_elapsed =
        std::chrono::duration<double>(bench::Clock::now() - audit_started).count();
    side.read_mbps =
        static_cast<double>(read_chars(node.pid()) - read_before) / audit_elapsed / 1e6;
    const double content_mbps =
        static_cast<double>(audit_counter("quarvix_audit_bytes_read_total") - audit_before) /
        audit_elapsed / 1e6;
    const long long verified =
        audit_counter("quarvix_audit_blobs_verified_total") - verified_before;
    side.cpu_us_per_blob = verified <= 0 ? 0.0
                                         : (bench::thread_cpu_seconds(node.pid()) - audit_cpu_before) *
                                               1e6 / static_cast<double>(verified);
    std::printf("  /metrics:%s\n", vault_figures().c_str());
    node.stop();
    std::printf("  audit at its cap: the node read %.2f MB/s (rchar), the audit %.2f MB/s of "
                "object content (cap %.1f MB/s, which also counts 4 KiB per object opened and "
                "per census entry); node CPU %.0f us per blob verified (%lld blobs)\n",
                side.read_mbps, content_mbps, kAuditCapMbps, side.cpu_us_per_blob, verified);
    return side;
}

int run(long seconds, long largest, const std::string& idle_audit_period) {
    std::vector<Side> sides;
    for (const std::size_t objects : {std::size_t{1000}, static_cast<std::size_t>(largest)}) {
        sides.push_back(measure(objects, seconds, idle_audit_period));
    }
    const Side& small = sides[0];
    const Side& large = sides[1];
    const double cpu_ratio = large.cpu_per_hour / std::max(small.cpu_per_hour, 1e-6);
    const double poll_ratio = large.first_poll_seconds / std::max(small.first_poll_seconds, 1e-9);
    const double stop_ratio = large.stop_seconds / std::max(small.stop_seconds, 1e-9);
    std::printf("ratios at %zu against %zu: CPU %.2fx, first poll %.2fx, stop %.2fx; longest gap "
                "%.2f / %.2f s; audit %.2f / %.2f MB/s (cap %.1f), %.0f / %.0f us per blob\n",
                large.objects, small.objects, cpu_ratio, poll_ratio, stop_ratio, small.longest_gap,
                large.longest_gap, small.read_mbps, large.read_mbps, kAuditCapMbps,
                small.cpu_us_per_blob, large.cpu_us_per_blob);
    std::vector<std::string> broken;
    if (cpu_ratio > 1.2)
        broken.push_back("CPU above 1.2x");
    if (poll_ratio > 1.2)
        broken.push_back("time to first poll above 1.2x");
    if (large.longest_gap > 8.0 + 2.0)
        broken.push_back("a gap between polls longer than the cadence");
    if (large.read_mbps > kAuditCapMbps * 1.05 || small.read_mbps > kAuditCapMbps * 1.05)
        broken.push_back("the audit read above its cap");
    std::printf("vault_flat_bench verdict: %s%s\n", broken.empty() ? "PASS" : "FAIL ",
                bench::joined(broken).c_str());
    return broken.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(bench::argument_or(argc, argv, 1, 120), bench::argument_or(argc, argv, 2, 1000000),
                   argc > 3 ? argv[3] : "");
    } catch (const std::exception& error) {
        std::cerr << "vault_flat_bench: " << error.what() << std::endl;
        return 1;
    }
}
