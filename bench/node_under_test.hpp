// The real quarvix-server under measurement, shared by the load, footprint and soak benches.
//
// NodeUnderTest stages a temporary folder holding "install/" with a copy of the binary (its
// storage folder lands inside it by default) and "tmp/", the node's TMPDIR; starts an
// in-process platform simulator over loopback TLS that hands out only the tasks a bench queues;
// starts the node against it and takes readings of the running process from /proc (resident
// memory, open descriptors, CPU time) and of its temporary directory. Everything goes when the
// object does.
//
// TaskStream keeps a steady flow of store / return / delete tasks on small blobs queued ahead
// of the node from a feeder thread of its own, tracks the blobs whose store the platform saw
// confirmed, and can have every one of them returned and checked by the platform at the end.
//
// The binary is found beside the bench (../src/quarvix-server, as scripts/bench builds it);
// QUARVIX_SERVER_BINARY may name another. The dashboard port is fixed, so run the benches in a
// network namespace of their own when anything else may bind it.
//
// Thread-safety: NodeUnderTest and the readings belong to the bench's main thread. TaskStream's
// public members may be called from any thread; they lock.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform_simulator.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr int kDashboardPort = 5040;

// ------------------------------------------------------------------------------------------
// Readings of a running process and of a folder

// VmRSS of `pid` in KiB, or -1 when the process is gone.
inline long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// VmRSS of `pid` split in two, in KiB: RssAnon (the process's own heap and stacks) and RssFile
// (the pages of the binary and of the shared libraries mapped in, which other processes using
// the same libraries share); -1 each when the process is gone.
struct ResidentSplit {
    long anonymous_kib = -1;
    long file_kib = -1;
};

inline ResidentSplit resident_split(pid_t pid) {
    ResidentSplit split;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0)
            split.anonymous_kib = std::strtol(line.c_str() + 8, nullptr, 10);
        if (line.rfind("RssFile:", 0) == 0)
            split.file_kib = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return split;
}

// VmHWM (the peak of VmRSS since the process started) of `pid` in KiB, or -1.
inline long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Number of open file descriptors of `pid`, or -1.
inline long open_fd_count(pid_t pid) {
    std::error_code error;
    fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return -1;
    long count = 0;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return -1;
        ++count;
    }
    return count;
}

// User plus system CPU time of `pid` (utime + stime of /proc/<pid>/stat), in seconds; -1 when
// the process is gone.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold blanks and parentheses: count from the last ')'.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::stoll(field);
        if (number == 15)
            stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time `pid`'s live threads have used so far, in seconds: the sum of their time
// on a processor, in nanoseconds (schedstat). The process's own figure (stat) counts in 10 ms
// ticks, too coarse for an idle node over a few minutes. A thread that has ended is no longer
// counted, so this suits processes whose threads live as long as they do.
inline double thread_cpu_seconds(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    double nanoseconds = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu = 0;
        if (schedstat >> on_cpu)
            nanoseconds += on_cpu;
    }
    return nanoseconds / 1e9;
}

struct FolderUsage {
    long files = 0;
    long long bytes = 0;
};

// Regular files under `folder` (recursively) and their total size.
inline FolderUsage folder_usage(const fs::path& folder) {
    FolderUsage usage;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) {
            ++usage.files;
            const auto size = it->file_size(ignored);
            usage.bytes += ignored ? 0 : static_cast<long long>(size);
        }
    }
    return usage;
}

// What a bench compares between two moments of a node's life.
struct Footprint {
    long rss_kib = 0;
    long fds = 0;
    FolderUsage temp;
};

// The node's footprint while it is quiet: the lowest of five readings half a second apart, so
// that a heartbeat or a poll caught in flight (a socket, a buffer) does not count, while a
// leak, which stays, still shows.
inline Footprint quiet_footprint(pid_t pid, const fs::path& temp_dir) {
    Footprint lowest{resident_kib(pid), open_fd_count(pid), folder_usage(temp_dir)};
    for (int reading = 1; reading < 5; ++reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const FolderUsage temp = folder_usage(temp_dir);
        lowest.rss_kib = std::min(lowest.rss_kib, resident_kib(pid));
        lowest.fds = std::min(lowest.fds, open_fd_count(pid));
        lowest.temp.files = std::min(lowest.temp.files, temp.files);
        lowest.temp.bytes = std::min(lowest.temp.bytes, temp.bytes);
    }
    return lowest;
}

// The broken bounds of a verdict, as one "; "-separated text.
inline std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : "; ") + item;
    return text;
}

inline double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// Polls `done` every 100 ms until it holds or `limit` has passed; returns whether it held.
template <typename Condition>
bool wait_until(Condition done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A whole-number argument of the command line, or `fallback` when absent.
inline long argument_or(int argc, char** argv, int index, long fallback) {
    if (argc <= index)
        return fallback;
    const long value = std::strtol(argv[index], nullptr, 10);
    if (value <= 0)
        throw std::invalid_argument(std::string("not a positive number: ") + argv[index]);
    return value;
}

// ------------------------------------------------------------------------------------------
// The node and its platform

class NodeUnderTest {
  public:
    // `label` names the temporary folder; `environment` is added to the node's own (TMPDIR,
    // HOME, PATH, the platform's address, CA and bootstrap token).
    NodeUnderTest(const std::string& label, std::vector<std::string> environment)
        : environment_(std::move(environment)) {
        std::string pattern = "/tmp/qvix-" + label + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        root_ = pattern;
        fs::create_directories(root_ / "install");
        fs::create_directories(temp_dir());
        fs::copy_file(server_binary(), program());

        platform_sim::PlatformSimulator::Options options;
        options.bootstrap_token = bootstrap_token_;
        options.work_dir = root_ / "sim";
        options.model.generate_tasks = false;
        // Blob bodies are recorded with their requests: keep only a few.
        options.max_recorded_requests = 8;
        // As a platform behind a usual web front end keeps connections (idle for 75 s, a
        // thousand requests each), so that the node's kept connection lives between its polls
        // as it would in service.
        options.keep_alive_timeout = std::chrono::seconds(75);
        options.keep_alive_max_requests = 1000;
        simulator_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        simulator_->start();
    }
    NodeUnderTest(const NodeUnderTest&) = delete;
    NodeUnderTest& operator=(const NodeUnderTest&) = delete;

    ~NodeUnderTest() {
        if (running()) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        simulator_->stop();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static fs::path server_binary() {
        if (const char* named = std::getenv("QUARVIX_SERVER_BINARY"))
            return named;
        return fs::canonical("/proc/self/exe").parent_path() / ".." / "src" / "quarvix-server";
    }

    // What the next start() adds to the node's environment.
    void set_environment(std::vector<std::string> environment) {
        environment_ = std::move(environment);
    }

    fs::path program() const { return root_ / "install" / "quarvix-server"; }
    fs::path temp_dir() const { return root_ / "tmp"; }
    platform_sim::PlatformSimulator& simulator() { return *simulator_; }
    platform_sim::PlatformModel& platform() { return simulator_->model(); }
    pid_t pid() const { return pid_; }

    // Starts the node with its output in <root>/node.txt. posix_spawn: the simulator's threads
    // already run in this process, so nothing but exec may follow a plain fork.
    void start() {
        std::vector<std::string> environment = {
            "QUARVIX_API_URL=" + simulator_->base_url(),
            "QUARVIX_API_CA_BUNDLE=" + simulator_->ca_file().string(),
            "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + bootstrap_token_,
            "TMPDIR=" + temp_dir().string(),
            "HOME=" + root_.string(),
            "PATH=/usr/bin:/bin",
        };
        environment.insert(environment.end(), environment_.begin(), environment_.end());
        std::vector<char*> env;
        for (const auto& entry : environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        const std::string path = program().string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        const std::string output = output_file().string();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int failed = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::system_error(failed, std::generic_category(), "posix_spawn " + path);
        exited_ = false;
    }

    // True once the dashboard answers GET "/" and the platform has had a heartbeat, within
    // `limit`. The node reads the heartbeat's answer (its server token and vault key) before
    // its next task poll, so a task queued from now on is handed to a provisioned node.
    bool wait_until_serving(Clock::duration limit) {
        return wait_until(
            [this] {
                if (!running())
                    return false;
                httplib::Client probe("127.0.0.1", kDashboardPort);
                probe.set_connection_timeout(std::chrono::seconds(1));
                const auto answer = probe.Get("/");
                return answer && answer->status == 200 && platform().stats().heartbeats > 0;
            },
            limit);
    }

    bool running() {
        if (exited_ || pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    // SIGTERM, then waits at most a minute; the exit status, or nullopt when it did not end.
    std::optional<int> stop() {
        if (!running())
            return exited_ ? std::optional<int>(exit_status_) : std::nullopt;
        kill(pid_, SIGTERM);
        if (!wait_until([this] { return !running(); }, std::chrono::minutes(1)))
            return std::nullopt;
        return exit_status_;
    }

    std::string output() const {
        std::stringstream text;
        text << std::ifstream(output_file()).rdbuf();
        return text.str();
    }

    Footprint quiet_footprint() { return bench::quiet_footprint(pid_, temp_dir()); }

  private:
    fs::path output_file() const { return root_ / "node.txt"; }

    const std::string bootstrap_token_ = "bench-bootstrap-" + std::to_string(getpid());
    std::vector<std::string> environment_;
    fs::path root_;
    std::unique_ptr<platform_sim::PlatformSimulator> simulator_;
    pid_t pid_ = -1;
    bool exited_ = true;
    int exit_status_ = -1;
};

// The environment that keeps a node busy with queued tasks: it polls again one second after a
// task (the shortest it allows) and three seconds after an empty poll.
inline std::vector<std::string> busy_node_environment() {
    return {"QUARVIX_TASK_POLL_BUSY_SECONDS=1", "QUARVIX_TASK_POLL_IDLE_SECONDS=3"};
}

// ------------------------------------------------------------------------------------------
// A continuous stream of tasks

struct TaskTotals {
    long queued = 0;
    long completed = 0;
    long failed = 0;
    long stores = 0;
    long returns = 0;
    long deletes = 0;
    long long stored_bytes = 0;
};

struct ReturnCheck {
    std::size_t confirmed = 0;        // blobs the platform believed stored
    std::size_t returned_intact = 0;  // of those, returned and matching the platform's digest
    std::vector<std::string> problems;
};

class TaskStream {
  public:
    // Sizes of stored blobs, both ends included.
    static constexpr std::size_t kSmallestBlob = 4 * 1024;
    static constexpr std::size_t kLargestBlob = 1024 * 1024;

    TaskStream(platform_sim::PlatformModel& platform, std::string blob_prefix, unsigned seed)
        : platform_(platform), blob_prefix_(std::move(blob_prefix)), random_(seed) {
        feeder_ = std::thread([this] { feed_loop(); });
    }
    TaskStream(const TaskStream&) = delete;
    TaskStream& operator=(const TaskStream&) = delete;

    ~TaskStream() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeup_.notify_all();
        feeder_.join();
    }

    // Stops queuing new tasks and waits at most `limit` for those queued to finish.
    bool drain(Clock::duration limit) {
        {
            std::lock_guard lock(mutex_);
            feeding_ = false;
        }
        return wait_until([this] { return outstanding() == 0; }, limit);
    }

    void resume() {
        std::lock_guard lock(mutex_);
        feeding_ = true;
    }

    std::size_t outstanding() const {
        std::lock_guard lock(mutex_);
        return outstanding_.size();
    }

    TaskTotals totals() const {
        std::lock_guard lock(mutex_);
        return totals_;
    }

    // The reports of the first failed tasks, for the bench's output.
    std::vector<std::string> failure_reports() const {
        std::lock_guard lock(mutex_);
        return failure_reports_;
    }

    // Drains the stream, then has every confirmed blob returned, and checks each return
    // completed and that the platform found the bytes matching the digest it recorded.
    ReturnCheck return_every_confirmed_blob(Clock::duration limit) {
        ReturnCheck check;
        if (!drain(limit)) {
            check.problems.push_back("tasks still outstanding before the final returns");
            return check;
        }
        std::map<long long, std::string> returns;  // task id -> blob id
        {
            std::lock_guard lock(mutex_);
            check.confirmed = confirmed_.size();
            for (const auto& [blob_id, location] : confirmed_)
                returns[queue_return(blob_id, location)] = blob_id;
        }
        if (!drain(limit))
            check.problems.push_back("final returns still outstanding");
        std::set<long long> completed;
        for (const support::Json& finished : platform_.completed_tasks()) {
            const long long id = finished["task"]["id"].get<long long>();
            if (returns.count(id))
                completed.insert(id);
        }
        std::set<long long> intact;
        for (const support::Json& upload : platform_.returned_blobs()) {
            const long long id = upload["task_id"].get<long long>();
            if (!returns.count(id))
                continue;
            if (upload["verdict"] == "ok")
                intact.insert(id);
            else
                check.problems.push_back("returned altered: " + upload.dump());
        }
        for (const auto& [id, blob_id] : returns) {
            if (completed.count(id) && intact.count(id))
                ++check.returned_intact;
            else
                check.problems.push_back(blob_id + " not returned intact (task " +
                                         std::to_string(id) + ")");
        }
        return check;
    }

  private:
    // Tasks kept queued or running ahead of the node, so that each poll finds one.
    static constexpr std::size_t kAhead = 2;
    // Blobs held (confirmed or being stored): stores lead below the first bound and stop at
    // the second, so the node's storage stays small and bounded.
    static constexpr std::size_t kFewBlobs = 4;
    static constexpr std::size_t kManyBlobs = 24;
    static constexpr std::size_t kKeptFailureReports = 5;

    struct Pending {
        std::string type;
        std::string blob_id;
    };

    void feed_loop() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            const platform_sim::PlatformModelStats stats = platform_.stats();
            lock.lock();
            if (stats.tasks_completed + stats.tasks_failed != finished_seen_) {
                finished_seen_ = stats.tasks_completed + stats.tasks_failed;
                take_note_of_finished();
            }
            while (feeding_ && outstanding_.size() < kAhead)
                queue_next();
            wakeup_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
        }
    }

    // Under the lock. The platform keeps the last thousand finished tasks, far more than the
    // few outstanding at any time.
    void take_note_of_finished() {
        for (const support::Json& finished : platform_.completed_tasks()) {
            const auto pending = outstanding_.find(finished["task"]["id"].get<long long>());
            if (pending == outstanding_.end())
                continue;
            ++totals_.completed;
            const std::string& blob_id = pending->second.blob_id;
            if (pending->second.type == "stocker_blob") {
                confirmed_[blob_id] = support::as_text(finished["report"]["chemin_relatif"]);
                storing_.erase(blob_id);
            } else if (pending->second.type == "supprimer_blob") {
                confirmed_.erase(blob_id);
                deleting_.erase(blob_id);
            }
            outstanding_.erase(pending);
        }
        for (const support::Json& failed : platform_.failed_tasks()) {
            const auto pending = outstanding_.find(failed["task"]["id"].get<long long>());
            if (pending == outstanding_.end())
                continue;
            ++totals_.failed;
            if (failure_reports_.size() < kKeptFailureReports)
                failure_reports_.push_back(failed.dump().substr(0, 600));
            // A failed store holds nothing; a failed delete may have removed the blob, so it
            // is no longer counted on either way.
            storing_.erase(pending->second.blob_id);
            if (pending->second.type == "supprimer_blob") {
                confirmed_.erase(pending->second.blob_id);
                deleting_.erase(pending->second.blob_id);
            }
            outstanding_.erase(pending);
        }
    }

    // Under the lock: one more task, store, return or delete.
    void queue_next() {
        std::vector<std::string> choosable;
        for (const auto& [blob_id, location] : confirmed_) {
            if (!deleting_.count(blob_id))
                choosable.push_back(blob_id);
        }
        const std::size_t held = confirmed_.size() + storing_.size();
        const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
        if (choosable.empty() || held < kFewBlobs || (held < kManyBlobs && roll < 40)) {
            queue_store();
            return;
        }
        const std::string& blob_id =
            choosable[std::uniform_int_distribution<std::size_t>(0, choosable.size() - 1)(random_)];
        if (roll % 2 == 0) {
            queue_return(blob_id, confirmed_[blob_id]);
        } else {
            const long long id =
                platform_.queue_task({{"type_operation", "supprimer_blob"},
                                      {"identifiant_blob", blob_id},
                                      {"payload", {{"chemin_relatif", confirmed_[blob_id]}}}});
            deleting_.insert(blob_id);
            outstanding_[id] = {"supprimer_blob", blob_id};
            ++totals_.queued;
            ++totals_.deletes;
        }
    }

    void queue_store() {
        const std::size_t size =
            std::uniform_int_distribution<std::size_t>(kSmallestBlob, kLargestBlob)(random_);
        std::string bytes(size, '\0');
        for (std::size_t offset = 0; offset < size;) {
            std::uint64_t word = random_();
            for (int i = 0; i < 8 && offset < size; ++i, word >>= 8)
                bytes[offset++] = static_cast<char>(word & 0xff);
        }
        const std::string blob_id = blob_prefix_ + std::to_string(next_blob_++);
        // Queued with its bytes: the node may poll between two calls.
        const std::string digest = support::crypto::sha256_hex(bytes);
        const long long id = platform_.queue_task(
            {{"type_operation", "stocker_blob"},
             {"identifiant_blob", blob_id},
             {"payload", {{"checksum_blob_sha256", digest}, {"taille_octets", size}}}},
            std::move(bytes));
        storing_.insert(blob_id);
        outstanding_[id] = {"stocker_blob", blob_id};
        ++totals_.queued;
        ++totals_.stores;
        totals_.stored_bytes += static_cast<long long>(size);
    }

    // Under the lock.
    long long queue_return(const std::string& blob_id, const std::string& location) {
        const long long id = platform_.queue_task({{"type_operation", "recuperer_blob"},
                                                   {"identifiant_blob", blob_id},
                                                   {"payload", {{"chemin_relatif", location}}}});
        outstanding_[id] = {"recuperer_blob", blob_id};
        ++totals_.queued;
        ++totals_.returns;
        return id;
    }

    platform_sim::PlatformModel& platform_;
    const std::string blob_prefix_;

    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    bool stopping_ = false;
    bool feeding_ = true;
    std::mt19937_64 random_;
    long next_blob_ = 0;
    int finished_seen_ = 0;
    std::map<long long, Pending> outstanding_;      // task id -> what it does
    std::map<std::string, std::string> confirmed_;  // blob id -> location the node reported
    std::set<std::string> storing_;
    std::set<std::string> deleting_;
    TaskTotals totals_;
    std::vector<std::string> failure_reports_;
    std::thread feeder_;
};

}  // namespace bench
