// Store and return of a large blob (1 GiB by default) by the node, through the platform simulator
// over loopback TLS, side by side with curl moving the same bytes through the same server:
//   store:  the node's store task  vs  `curl -o file` of the blob followed by `sha256sum file`
//   return: the node's return task vs  `curl -F blob=@file` to the same kind of route
// The node runs as a child process of its own (this program started again with --node-side),
// so its peak resident memory is its own and not the simulator's.
//
// The simulator streams the blob from a file for both downloads, and answers both uploads with
// the same scripted answer; the returned bytes are checked here afterwards against the blob's
// digest. Temporary files live beside the storage root, on one file system, as on a node whose
// temporary directory shares the disk with its storage.
//
// Usage: blob_transfer_bench [size in MiB, default 1024] [work folder, default under
// build-bench/]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform_simulator.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "tunnel_client/agent.hpp"
#include "tunnel_client/journal.hpp"
#include "tunnel_client/settings.hpp"
#include "tunnel_client/state_store.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bench-bootstrap-token";
constexpr const char* kNodeMac = "AA:BB:CC:DD:EE:42";
constexpr const char* kBlobId = "bench-blob-0001";

std::string vault_key_b64() {
    return support::crypto::base64_encode(std::string(32, '\x42'));
}

Json node_snapshot() {
    return Json{{"nom", "noeud-bench"}, {"zone_stockage", "france"}, {"adresse_mac", kNodeMac}};
}

// --- The node's side: one task, in a process of its own --------------------------------------

int run_node_side(const fs::path& work_dir, const std::string& base_url) {
    ::setenv("QUARVIX_API_CA_BUNDLE", (work_dir / "sim" / "ca.pem").c_str(), 1);
    ::setenv("TMPDIR", (work_dir / "tmp").c_str(), 1);
    tunnel_client::Settings values;
    values.DEFAULT_API_BASE_URL = base_url;
    values.DEFAULT_BOOTSTRAP_SERVER_TOKEN = kBootstrapToken;
    tunnel_client::install_settings(values);
    tunnel_client::initialise_state_stores(values, work_dir / "install");
    tunnel_client::save_node_config({{"storage_directory", (work_dir / "stockage").string()}});

    tunnel_client::TunnelClient::Options options;
    options.request_timeout = std::chrono::seconds(60);
    tunnel_client::TunnelClient client(options);
    client.vault_key_b64.set(vault_key_b64());
    const bool done = client._process_one_task(tunnel_client::load_node_config(), node_snapshot());
    if (!done) {
        for (const support::LogEntry& entry : tunnel_client::read_logs(5))
            std::cerr << "node: " << entry.raw << "\n";
    }
    // The peak of this process's own memory. (The parent cannot take it from wait4: a child
    // started by posix_spawn shares the parent's memory until exec, and the kernel carries the
    // parent's peak over into the child's figure.)
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            std::ofstream(work_dir / "node-peak-rss") << std::stol(line.substr(6));
    }
    return done ? 0 : 1;
}

// --- The bench's side ---------------------------------------------------------------------------

struct ProcessRun {
    double seconds = 0;
    int exit_status = -1;
};

// The peak resident memory, in KiB, that the last node run recorded.
long node_peak_rss_kib(const fs::path& work_dir) {
    long kib = 0;
    std::ifstream(work_dir / "node-peak-rss") >> kib;
    return kib;
}

ProcessRun run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::cerr << "cannot start " << argv[0] << "\n";
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

ProcessRun must_succeed(const std::vector<std::string>& argv) {
    ProcessRun run = run_process(argv);
    if (run.exit_status != 0) {
        std::cerr << argv[0] << " failed with status " << run.exit_status << "\n";
        std::exit(1);
    }
    return run;
}

void write_blob(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20261216);
    std::vector<std::uint64_t> piece(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : piece)
            word = random();
        const std::uint64_t n = std::min<std::uint64_t>(size - written, piece.size() * 8);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

platform_sim::SimAnswer file_answer(const fs::path& file) {
    platform_sim::SimAnswer answer;
    answer.content_type = "application/octet-stream";
    answer.body_file = file;
    return answer;
}

platform_sim::SimAnswer upload_answer() {
    platform_sim::SimAnswer answer;
    answer.body = R"({"ok":true})";
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--node-side")
        return run_node_side(argv[2], argv[3]);

    const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const fs::path work_dir =
        fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path("build-bench/blob-transfer-work"));
    fs::remove_all(work_dir);
    fs::create_directories(work_dir / "tmp");
    const fs::path blob = work_dir / "blob.bin";
    write_blob(blob, size_mib << 20);
    const std::string digest = support::crypto::sha256_file_hex(blob);

    platform_sim::PlatformSimulator::Options options;
    options.bootstrap_token = kBootstrapToken;
    options.work_dir = work_dir / "sim";
    options.model.generate_tasks = false;
    options.max_recorded_requests = 64;
    platform_sim::PlatformSimulator sim(options);
    sim.start();
    const std::string ca = sim.ca_file().string();
    const std::string self = fs::canonical("/proc/self/exe").string();

    sim.script_always("GET", "/bench/blob", file_answer(blob));
    sim.script_always("POST", "/bench/upload", upload_answer());
    const fs::path downloaded = work_dir / "tmp" / "curl-download.bin";

    // Each figure is the best of `kRounds`, the reference and the node taking turns, so that
    // a burst of other work on the machine does not decide a ratio.
    constexpr int kRounds = 3;
    double best_curl_store = 1e9, best_node_store = 1e9, best_curl_return = 1e9,
           best_node_return = 1e9;
    long store_peak_kib = 0, return_peak_kib = 0;
    bool returned_intact = true;
    for (int round = 0; round < kRounds; ++round) {
        // Store: curl + sha256sum, then the node.
        const ProcessRun curl_get =
            must_succeed({"curl", "-sS", "--fail", "--cacert", ca, "-o", downloaded.string(),
                          sim.base_url() + "/bench/blob"});
        const ProcessRun sha256sum =
            must_succeed({"sh", "-c", "sha256sum \"$0\" >/dev/null", downloaded.string()});
        fs::remove(downloaded);
        best_curl_store = std::min(best_curl_store, curl_get.seconds + sha256sum.seconds);

        const long long store_id =
            sim.model().queue_task({{"type_operation", "stocker_blob"},
                                    {"identifiant_blob", kBlobId},
                                    {"payload", {{"checksum_blob_sha256", digest}}}});
        sim.script_always("GET", "/api/servers/tasks/" + std::to_string(store_id) + "/blob",
                          file_answer(blob));
        const ProcessRun node_store =
            must_succeed({self, "--node-side", work_dir.string(), sim.base_url()});
        best_node_store = std::min(best_node_store, node_store.seconds);
        store_peak_kib = std::max(store_peak_kib, node_peak_rss_kib(work_dir));

        // Return: curl -F, then the node.
        const ProcessRun curl_post =
            must_succeed({"curl", "-sS", "--fail", "--cacert", ca, "-o", "/dev/null", "-F",
                          "blob=@" + blob.string(), sim.base_url() + "/bench/upload"});
        best_curl_return = std::min(best_curl_return, curl_post.seconds);

        const long long return_id = sim.model().queue_task(
            {{"type_operation", "recuperer_blob"}, {"identifiant_blob", kBlobId}});
        const std::string return_path = "/api/servers/tasks/" + std::to_string(return_id) + "/blob";
        sim.script_always("POST", return_path, upload_answer());
        // The platform confirms a return only after checking the upload itself; the bench
        // checks the returned bytes below instead.
        sim.script_always("POST", "/api/servers/tasks/" + std::to_string(return_id) + "/complete",
                          upload_answer());
        const ProcessRun node_return =
            must_succeed({self, "--node-side", work_dir.string(), sim.base_url()});
        best_node_return = std::min(best_node_return, node_return.seconds);
        return_peak_kib = std::max(return_peak_kib, node_peak_rss_kib(work_dir));

        bool seen = false;
        for (const auto& request : sim.requests_to(return_path)) {
            for (const auto& part : request.parts) {
                if (part.name == "blob")
                    seen = support::crypto::sha256_hex(part.content) == digest;
            }
        }
        returned_intact = returned_intact && seen;
    }
    sim.stop();
    std::size_t temp_left = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work_dir / "tmp"))
        ++temp_left;
    fs::remove_all(work_dir);

    const double mib = static_cast<double>(size_mib);
    std::printf("blob of %llu MiB over loopback TLS, best of %d rounds\n",
                static_cast<unsigned long long>(size_mib), kRounds);
    std::printf(
        "  store:  node %.2f s (%.0f MiB/s); curl -o + sha256sum %.2f s (%.0f MiB/s); "
        "throughput ratio %.2f\n",
        best_node_store, mib / best_node_store, best_curl_store, mib / best_curl_store,
        best_curl_store / best_node_store);
    std::printf(
        "  return: node %.2f s (%.0f MiB/s); curl -F %.2f s (%.0f MiB/s); "
        "throughput ratio %.2f\n",
        best_node_return, mib / best_node_return, best_curl_return, mib / best_curl_return,
        best_curl_return / best_node_return);
    std::printf("  node peak resident memory: store %.1f MiB, return %.1f MiB\n",
                store_peak_kib / 1024.0, return_peak_kib / 1024.0);
    std::printf("  returned blob intact: %s; temporary files left: %zu\n",
                returned_intact ? "yes" : "NO", temp_left);
    return returned_intact && temp_left == 0 ? 0 : 1;
}
