// quarvix-platform-sim: the local platform simulator for people who run a node on their own
// machine. It serves the platform API over HTTPS on a loopback address with a CA generated at
// start, prints where to point the node, and runs until SIGINT or SIGTERM, printing the
// platform's counters every 30 seconds and once more at exit.
//
// The bootstrap token is taken from --bootstrap-token, else QUARVIX_SIM_BOOTSTRAP_TOKEN, else a
// random one is generated and shown once, since the person has to hand it to the node. A token
// that the person supplied is never printed.
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform_simulator.hpp"
#include "support/text.hpp"

namespace {

constexpr std::chrono::seconds kStatsInterval{30};
// How often the main thread looks at the stop flag: signal handlers may only set a flag, and
// this keeps Ctrl+C responsive without a platform-specific signal wait.
constexpr std::chrono::milliseconds kStopCheckInterval{200};
// Keep only the latest requests: nobody reads them in this mode, and the simulator may run for
// days.
constexpr std::size_t kRecordedRequestsKept = 64;

volatile std::sig_atomic_t stop_signal_received = 0;

extern "C" void on_stop_signal(int) {
    stop_signal_received = 1;
}

struct OctetStringDeleter {
    void operator()(ASN1_OCTET_STRING* value) const { ASN1_OCTET_STRING_free(value); }
};

bool is_loopback_ipv4(const std::string& host) {
    std::unique_ptr<ASN1_OCTET_STRING, OctetStringDeleter> address(a2i_IPADDRESS(host.c_str()));
    return address != nullptr && ASN1_STRING_length(address.get()) == 4 &&
           ASN1_STRING_get0_data(address.get())[0] == 127;
}

std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("cannot draw a random bootstrap token");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 0x0f];
    }
    return token;
}

void print_stats(const platform_sim::PlatformModelStats& stats) {
    std::cout << "[stats] heartbeats=" << stats.heartbeats << " tasks_issued=" << stats.tasks_issued
              << " tasks_completed=" << stats.tasks_completed
              << " tasks_failed=" << stats.tasks_failed
              << " blobs_returned_ok=" << stats.blobs_returned_ok
              << " blobs_returned_corrupt=" << stats.blobs_returned_corrupt
              << " security_events=" << stats.security_events << std::endl;
}

// Returns true when a stop signal arrived within `interval`, false when the time passed.
bool wait_for_stop_signal(std::chrono::steady_clock::duration interval) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    while (stop_signal_received == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kStopCheckInterval);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Local platform simulator for quarvix-server (HTTPS on a loopback address)."};
    std::string host = "127.0.0.1";
    int port = 8443;
    std::filesystem::path work_dir =
        std::filesystem::temp_directory_path() / "quarvix-platform-sim";
    std::string bootstrap_token;
    std::filesystem::path updates_dir;
    unsigned seed = 1;
    bool no_tasks = false;
    platform_sim::SoftwareOffer offer;
    app.add_option("--host", host, "Loopback IPv4 address to listen on")->capture_default_str();
    app.add_option("--port", port, "Port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--work-dir", work_dir, "Folder that receives the CA file ca.pem")
        ->capture_default_str();
    app.add_option("--bootstrap-token", bootstrap_token,
                   "Bootstrap token the platform accepts (prefer QUARVIX_SIM_BOOTSTRAP_TOKEN: "
                   "command lines are visible to other users)");
    app.add_option("--updates-dir", updates_dir,
                   "Folder of update manifests and packages served under /updates/");
    app.add_option("--announce-version", offer.latest_version,
                   "Version announced in heartbeat answers (default: the node's own)");
    app.add_option("--minimum-version", offer.minimum_version,
                   "Minimum version announced (default: the announced version)");
    app.add_option("--update-url", offer.update_url,
                   "Update location announced; a path such as /updates/manifest.json points at "
                   "this simulator's --updates-dir");
    app.add_option("--release-notes", offer.release_notes, "Release notes announced");
    app.add_option("--seed", seed, "Seed of the platform's random choices")->capture_default_str();
    app.add_flag("--no-tasks", no_tasks, "Do not hand out store / return / delete tasks");
    CLI11_PARSE(app, argc, argv);
    bootstrap_token = support::trim(bootstrap_token);

    if (!is_loopback_ipv4(host)) {
        std::cerr << "--host must be a loopback IPv4 address (127.x.x.x)\n";
        return 2;
    }

    bool token_generated = false;
    if (bootstrap_token.empty()) {
        if (const char* from_env = std::getenv("QUARVIX_SIM_BOOTSTRAP_TOKEN")) {
            bootstrap_token = support::trim(from_env);
        }
    }
    if (bootstrap_token.empty()) {
        bootstrap_token = random_token();
        token_generated = true;
    }

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    try {
        platform_sim::PlatformSimulator::Options options;
        options.host = host;
        options.port = port;
        options.bootstrap_token = bootstrap_token;
        options.work_dir = work_dir;
        options.model.updates_dir = updates_dir;
        options.model.seed = seed;
        options.model.generate_tasks = !no_tasks;
        options.model.software = offer;
        options.max_recorded_requests = kRecordedRequestsKept;
        platform_sim::PlatformSimulator simulator(options);
        simulator.start();

        std::cout << "Platform simulator listening on " << simulator.base_url() << "\n"
                  << "CA file: " << simulator.ca_file().string() << "\n"
                  << "Point the node at it with:\n"
                  << "  QUARVIX_API_URL=" << simulator.base_url() << "\n"
                  << "  QUARVIX_API_CA_BUNDLE=" << simulator.ca_file().string() << "\n";
        if (token_generated) {
            // A throw-away token of this simulator, shown once so that it can be handed to the
            // node. A token the person chose is never printed.
            std::cout << "  QUARVIX_SERVER_BOOTSTRAP_TOKEN=" << bootstrap_token
                      << "   (generated; set QUARVIX_SIM_BOOTSTRAP_TOKEN to choose your own)\n";
        } else {
            std::cout << "  QUARVIX_SERVER_BOOTSTRAP_TOKEN=<the bootstrap token you supplied>\n";
        }
        if (!updates_dir.empty()) {
            // The manifests served from --updates-dir are signed with a throw-away key: a node
            // built with this public key accepts them.
            std::cout << "Update manifests are signed; a node built with\n"
                      << "  -DQUARVIX_UPDATE_PUBLIC_KEY=" << simulator.model().release_public_key()
                      << "\naccepts them (a new key at every start).\n";
        }
        std::cout << "Press Ctrl+C to stop." << std::endl;

        while (!wait_for_stop_signal(kStatsInterval)) {
            print_stats(simulator.model().stats());
        }
        std::cout << "Stopping." << std::endl;
        simulator.stop();
        print_stats(simulator.model().stats());
    } catch (const std::exception& error) {
        std::cerr << "quarvix-platform-sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
