// The dashboard's page view under load, and the memory of an idle node, measured on the real
// quarvix-server binary against the platform simulator on this machine.
//
// 1. Starts quarvix-platform-sim (no tasks: an idle node) and a copy of quarvix-server in a
//    temporary install directory, pointed at it, and times its start: until its dashboard
//    answers.
// 2. Once the dashboard listens, leaves the node alone for a few seconds and reads its resident
//    memory (VmRSS), the figure to hold under 16 MiB.
// 3. Waits for the first accepted heartbeat (the profile is then cached), then runs wrk (2
//    threads, 8 connections, 10 s) on GET "/" of the node and on a minimal cpp-httplib handler
//    that serves a static page of the same size with the same server settings (8 worker
//    threads, TCP_NODELAY, the library's keep-alive), alternately, twice each.
// 4. Before that load, views the page 200 times as a plain client does (no Accept-Encoding) and
//    200 times as a browser does ("gzip, deflate, br"), one after another, and prints the
//    node's processor time per view of each (target: a browser's view at most 2x a plain one)
//    and its VmRSS after each series (target: at most 1 MiB above the idle figure).
// 5. Prints the node's request rate as a ratio of the static page's (target: at least 0.5) and
//    the node's 99th-percentile latency (target: under 5 ms), then fetches the page's
//    stylesheet once, as a browser's first visit does (the node serves it from its own
//    executable), prints its size, time and the node's VmRSS after it.
// 6. As root: the owner's latency on GET "/" (200 views on one connection, median and 99th
//    percentile), idle and then while 1 000 slow connections of another account ("nobody",
//    uid 65534) are held, each sending one byte a second; prints both and their ratio, then
//    stops both programs.
//
// The binaries are found beside this one (../src, ../tools/platform_sim), as scripts/bench
// builds them; QUARVIX_SERVER_BINARY and QUARVIX_PLATFORM_SIM_BINARY may name others.
#include <arpa/inet.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_under_test.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDashboardPort = 5040;
constexpr int kWorkerThreads = 8;
constexpr auto kIdleSettle = std::chrono::seconds(5);

fs::path binary(const char* variable, const fs::path& beside) {
    if (const char* named = std::getenv(variable)) {
        return named;
    }
    return fs::canonical("/proc/self/exe").parent_path() / beside;
}

struct Child {
    pid_t pid = -1;
    fs::path output;

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

Child start(const fs::path& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const fs::path& output) {
    Child child{fork(), output};
    if (child.pid == 0) {
        FILE* out = std::fopen(output.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& entry : environment) {
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        env.push_back(nullptr);
        execve(program.c_str(), argv.data(), env.data());
        _exit(127);
    }
    return child;
}

std::string read_file(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Polls `probe` every 100 ms for at most `limit`; returns its first non-empty answer.
template <typename Probe>
auto wait_for(Probe probe, std::chrono::seconds limit) -> decltype(probe()) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (auto found = probe()) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

std::optional<std::string> page_of(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    auto answer = client.Get("/");
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    return answer->body;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

struct Views {
    double cpu_ms_per_view = 0;
    long resident_kib_after = 0;
    std::string content_encoding;  // of the last answer; empty when none
};

// `count` views of "/" one after another on one connection, sending `accept_encoding` as the
// client's Accept-Encoding (none when empty).
std::optional<Views> view_page(pid_t node, int port, int count,
                               const std::string& accept_encoding) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // The body is not read: a compressed one is taken as it comes.
    client.set_decompress(false);
    httplib::Headers headers;
    if (!accept_encoding.empty()) {
        headers.emplace("Accept-Encoding", accept_encoding);
    }
    Views views;
    const double cpu_before = bench::thread_cpu_seconds(node);
    for (int view = 0; view < count; ++view) {
        auto answer = client.Get("/", headers);
        if (!answer || answer->status != 200) {
            return std::nullopt;
        }
        views.content_encoding = answer->get_header_value("Content-Encoding");
    }
    views.cpu_ms_per_view = (bench::thread_cpu_seconds(node) - cpu_before) * 1000.0 / count;
    views.resident_kib_after = resident_kib(node);
    return views;
}

// The latency of each of `count` views of "/" on one kept-alive connection, in ms, sorted;
// empty when a view failed.
std::vector<double> view_latencies(int port, int count) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    std::vector<double> latencies;
    for (int view = 0; view < count; ++view) {
        const auto start = Clock::now();
        auto answer = client.Get("/");
        if (!answer || answer->status != 200) {
            return {};
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

double percentile(const std::vector<double>& sorted, double fraction) {
    return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

// `count` connections to 127.0.0.1:port held by a child process under uid and gid 65534, each
// sending a request's first line and then one byte a second, until the child is killed. The
// child makes system calls only (into memory reserved before the fork). Returns the child's
// id once every connection was attempted, or -1.
pid_t hold_slow_connections(int port, int count) {
    std::vector<int> socks(static_cast<std::size_t>(count), -1);
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static const char kFirstLine[] = "GET / HTTP/1.1\r\n";
        for (int& sock : socks) {
            sock = socket(AF_INET, SOCK_STREAM, 0);
            if (sock >= 0 &&
                connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                send(sock, kFirstLine, sizeof(kFirstLine) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        (void)!write(ready[1], "R", 1);
        for (;;) {
            poll(nullptr, 0, 1000);
            for (int sock : socks) {
                if (sock >= 0) {
                    send(sock, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool held = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!held && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

struct Load {
    double requests_per_second = 0;
    double p99_ms = 0;
    long non_2xx = 0;
};

double milliseconds_of(const std::string& value, const std::string& unit) {
    const double number = std::stod(value);
    if (unit == "us") {
        return number / 1000.0;
    }
    if (unit == "s") {
        return number * 1000.0;
    }
    return number;
}

std::optional<Load> run_wrk(int port) {
    const std::string command =
        "wrk -t2 -c8 -d10s --latency http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    if (pclose(pipe) != 0) {
        std::cerr << text;
        return std::nullopt;
    }
    Load load;
    std::smatch found;
    if (std::regex_search(text, found, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        load.requests_per_second = std::stod(found[1]);
    }
    if (std::regex_search(text, found, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)"))) {
        load.p99_ms = milliseconds_of(found[1], found[2]);
    }
    if (std::regex_search(text, found, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
        load.non_2xx = std::stol(found[1]);
    }
    return load;
}

int run() {
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        std::cout << "dashboard_bench: wrk is not installed; skipped." << std::endl;
        return 0;
    }
    const fs::path server = binary("QUARVIX_SERVER_BINARY", "../src/quarvix-server");
    const fs::path simulator =
        binary("QUARVIX_PLATFORM_SIM_BINARY", "../tools/platform_sim/quarvix-platform-sim");

    char pattern[] = "/tmp/qvix-dashboard-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::cerr << "dashboard_bench: no temporary folder" << std::endl;
        return 1;
    }
    const fs::path root = pattern;
    fs::create_directories(root / "install");
    fs::copy_file(server, root / "install" / "quarvix-server");

    const std::string token = "dashboard-bench-" + std::to_string(getpid());
    Child sim =
        start(simulator, {"--port", "0", "--work-dir", (root / "sim").string(), "--no-tasks"},
              {"QUARVIX_SIM_BOOTSTRAP_TOKEN=" + token}, root / "sim.txt");
    const auto sim_url = wait_for(
        [&]() -> std::optional<std::string> {
            std::smatch found;
            const std::string text = read_file(sim.output);
            if (std::regex_search(text, found, std::regex(R"(listening on (https://\S+))"))) {
                return found[1].str();
            }
            return std::nullopt;
        },
        std::chrono::seconds(30));
    if (!sim_url) {
        std::cerr << "dashboard_bench: the simulator did not start\n" << read_file(sim.output);
        sim.stop();
        return 1;
    }

    const auto started_at = Clock::now();
    Child node = start(root / "install" / "quarvix-server", {},
                       {"QUARVIX_API_URL=" + *sim_url,
                        "QUARVIX_API_CA_BUNDLE=" + (root / "sim" / "ca.pem").string(),
                        "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + token, "HOME=" + root.string()},
                       root / "node.txt");
    int status = 1;
    do {
        // Listening is enough here: the idle figure is taken before any page is asked for.
        // Polled every 5 ms, which also times the start: from the fork to the first answer.
        std::optional<double> listening_ms;
        while (!listening_ms && Clock::now() - started_at < std::chrono::seconds(30)) {
            httplib::Client probe("127.0.0.1", kDashboardPort);
            probe.set_connection_timeout(std::chrono::seconds(1));
            if (probe.Head("/inexistant")) {
                listening_ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - started_at).count();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (!listening_ms) {
            std::cerr << "dashboard_bench: the node did not start\n" << read_file(node.output);
            break;
        }
        std::this_thread::sleep_until(started_at + kIdleSettle);
        const long idle_kib = resident_kib(node.pid);

        const auto page = wait_for(
            []() -> std::optional<std::string> {
                auto body = page_of(kDashboardPort);
                if (body && body->find("Derniere synchro") != std::string::npos) {
                    return body;
                }
                return std::nullopt;
            },
            std::chrono::seconds(60));
        if (!page) {
            std::cerr << "dashboard_bench: no heartbeat accepted\n" << read_file(node.output);
            break;
        }

        // A browser's views against plain ones, before any load leaves its mark on memory.
        constexpr int kViews = 200;
        const auto plain = view_page(node.pid, kDashboardPort, kViews, "");
        const auto browsed = view_page(node.pid, kDashboardPort, kViews, "gzip, deflate, br");
        if (!plain || !browsed) {
            std::cerr << "dashboard_bench: a page view failed\n" << read_file(node.output);
            break;
        }

        httplib::Server reference;
        reference.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        reference.set_tcp_nodelay(true);
        const std::string static_page = *page;
        reference.Get("/", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(static_page, "text/html; charset=utf-8");
        });
        const int reference_port = reference.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { reference.listen_after_bind(); });

        std::vector<Load> node_runs;
        std::vector<Load> reference_runs;
        bool measured = true;
        for (int round = 0; round < 2 && measured; ++round) {
            const auto node_load = run_wrk(kDashboardPort);
            const auto reference_load = run_wrk(reference_port);
            measured = node_load && reference_load;
            if (measured) {
                node_runs.push_back(*node_load);
                reference_runs.push_back(*reference_load);
            }
        }
        const long loaded_kib = resident_kib(node.pid);
        // The page's stylesheet, once: a browser keeps it (immutable) after the first visit.
        std::smatch link;
        std::regex_search(*page, link, std::regex(R"re(<link rel="stylesheet" href="([^"]+)")re"));
        const std::string stylesheet_path =
            std::regex_replace(link.size() > 1 ? link[1].str() : "/", std::regex("&#x2F;"), "/");
        httplib::Client browser("127.0.0.1", kDashboardPort);
        const auto fetch_start = Clock::now();
        const auto stylesheet = browser.Get(stylesheet_path);
        const double fetch_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - fetch_start).count();
        const long styled_kib = resident_kib(node.pid);
        reference.stop();
        serving.join();
        if (!measured) {
            std::cerr << "dashboard_bench: wrk failed" << std::endl;
            break;
        }

        std::printf("node %s: dashboard answering %.0f ms after the start\n", server.c_str(),
                    *listening_ms);
        std::printf("page: %zu bytes\n", page->size());
        std::printf("idle node, %lld s after start: VmRSS %.1f MiB (target at most 16 MiB)\n",
                    static_cast<long long>(kIdleSettle.count()), idle_kib / 1024.0);
        std::printf(
            "%d page views each: plain %.2f ms of node CPU a view | browser (Accept-Encoding: "
            "gzip, deflate, br; answered with %s) %.2f ms a view | ratio %.2f (target at most 2)\n",
            kViews, plain->cpu_ms_per_view,
            browsed->content_encoding.empty() ? "no Content-Encoding"
                                              : browsed->content_encoding.c_str(),
            browsed->cpu_ms_per_view, browsed->cpu_ms_per_view / plain->cpu_ms_per_view);
        std::printf("VmRSS after the plain views %.1f MiB, after the browser's %.1f MiB: %+.1f MiB "
                    "over idle (target at most +1 MiB)\n",
                    plain->resident_kib_after / 1024.0, browsed->resident_kib_after / 1024.0,
                    (browsed->resident_kib_after - idle_kib) / 1024.0);
        std::printf("after the load below: VmRSS %.1f MiB\n", loaded_kib / 1024.0);
        std::printf("stylesheet %s: status %d, %zu bytes in %.1f ms; VmRSS after it %.1f MiB\n",
                    stylesheet_path.c_str(), stylesheet ? stylesheet->status : 0,
                    stylesheet ? stylesheet->body.size() : 0, fetch_ms, styled_kib / 1024.0);
        for (std::size_t i = 0; i < node_runs.size(); ++i) {
            const auto& mine = node_runs[i];
            const auto& base = reference_runs[i];
            std::printf(
                "round %zu: GET / %.0f req/s (p99 %.2f ms, non-2xx %ld) | static page %.0f "
                "req/s (p99 %.2f ms) | ratio %.2f (target at least 0.5), p99 target under 5 "
                "ms\n",
                i + 1, mine.requests_per_second, mine.p99_ms, mine.non_2xx,
                base.requests_per_second, base.p99_ms,
                mine.requests_per_second / base.requests_per_second);
        }
        if (geteuid() != 0) {
            std::printf("owner's latency under 1 000 slow connections of another account: "
                        "skipped (switching accounts needs root)\n");
            status = 0;
            break;
        }
        constexpr int kLatencyViews = 200;
        constexpr int kSlowConnections = 1000;
        const auto idle_latencies = view_latencies(kDashboardPort, kLatencyViews);
        const pid_t crowd = hold_slow_connections(kDashboardPort, kSlowConnections);
        if (crowd < 0 || idle_latencies.empty()) {
            std::cerr << "dashboard_bench: the slow connections could not be held" << std::endl;
            break;
        }
        // The crowd's first bytes and a few of its trickles reach the node before the views.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto held_latencies = view_latencies(kDashboardPort, kLatencyViews);
        kill(crowd, SIGKILL);
        waitpid(crowd, nullptr, 0);
        if (held_latencies.empty()) {
            std::printf("owner's GET / while %d slow connections of another account are held: "
                        "NO ANSWER\n",
                        kSlowConnections);
            break;
        }
        std::printf(
            "owner's GET / (%d views, one connection): idle median %.2f ms, p99 %.2f ms | while %d "
            "slow connections of another account are held: median %.2f ms, p99 %.2f ms | ratio "
            "of medians %.2f (target at most 2)\n",
            kLatencyViews, percentile(idle_latencies, 0.5), percentile(idle_latencies, 0.99),
            kSlowConnections, percentile(held_latencies, 0.5), percentile(held_latencies, 0.99),
            percentile(held_latencies, 0.5) / percentile(idle_latencies, 0.5));
        std::printf("VmRSS after the slow connections: %.1f MiB\n",
                    resident_kib(node.pid) / 1024.0);
        status = 0;
    } while (false);

    node.stop();
    sim.stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}

}  // namespace

int main() {
    return run();
}
