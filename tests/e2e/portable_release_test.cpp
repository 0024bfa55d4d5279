// The portable Linux release on a machine that is not ours: its ZIP (scripts/test --release,
// in the release build folder) unpacked in a root file system that holds nothing else but the
// C library files it names, /etc/passwd and /etc/group, and a resolv.conf. The node runs there
// (a chroot inside a private mount namespace, with /proc and /dev) against the in-process
// simulator, which it reaches by a host name that only this test's name server knows: its
// heartbeat, a segmented blob stored, returned intact and deleted, and its dashboard answering.
//
// Skipped, with the reason, without the release build or where the machine refuses the chroot
// or the name server's port (both need root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "dashboard/http_probe.hpp"
#include "e2e/dashboard_port.hpp"
#include "e2e/dns_responder.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "e2e/task_outcomes.hpp"
#include "platform_simulator.hpp"
#include "release/portable_links.hpp"
#include "support/json_values.hpp"
#include "updater/zip_extract.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bootstrap-token-for-the-portable-release";
constexpr const char* kPlatformName = "plateforme.quarvix.test";
// A loopback address of its own for the name server, so that it meets no resolver of the
// machine on 127.0.0.1:53.
constexpr const char* kNameServer = "127.53.0.1";
constexpr auto kLimit = std::chrono::seconds(90);

// Exit statuses of the child when it could not enter the root (the machine refuses it).
enum RootStep { kUnshare = 120, kPrivate, kProc, kDev, kChroot, kExec };

std::string step_name(int status) {
    switch (status) {
        case kUnshare:
            return "a private mount namespace (unshare)";
        case kPrivate:
            return "making the mounts private";
        case kProc:
            return "mounting /proc";
        case kDev:
            return "binding /dev";
        case kChroot:
            return "chroot";
        case kExec:
            return "starting the node";
        default:
            return "status " + std::to_string(status);
    }
}

// Starts `program` (a path inside `root`) with `environment`, its output in `output`, in a
// private mount namespace where `root` has /proc and the machine's /dev, chrooted to `root`.
// The mounts are the child's alone and go with it.
pid_t start_in_root(const fs::path& root, const std::string& program,
                    const std::vector<std::string>& environment, const fs::path& output) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    if (unshare(CLONE_NEWNS) != 0)
        _exit(kUnshare);
    // Nothing mounted here may reach the test's namespace (or the machine's).
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(kPrivate);
    if (mount("proc", (root / "proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
        0)
        _exit(kProc);
    if (mount("/dev", (root / "dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        _exit(kDev);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0)
        _exit(kChroot);
    std::vector<char*> env;
    for (const auto& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, env.data());
    _exit(kExec);
}

// The file of this machine that a NEEDED library name or the loader stands for.
std::optional<fs::path> system_library(const std::string& name) {
    for (const char* folder :
         {"/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu", "/lib64", "/lib"}) {
        const fs::path candidate = fs::path(folder) / name;
        if (fs::exists(candidate)) {
            return fs::canonical(candidate);
        }
    }
    return std::nullopt;
}

class PortableReleaseNode : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path packages = fs::path(QUARVIX_RELEASE_BUILD_DIR) / "packages";
        package_ = packages / ("serveur-stockage-" + std::string(QUARVIX_SOFTWARE_VERSION) +
                               "-linux-x86_64.zip");
        if (!fs::exists(package_)) {
            GTEST_SKIP() << "no release package " << package_
                         << " (scripts/test --release makes one)";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "a chroot, its mounts and a name server on port 53 need root";
        }
        char pattern[] = "/tmp/qvix-portable-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        stage_ = pattern;
        root_ = stage_ / "root";
        lay_out_root();
        if (HasFatalFailure()) {
            return;
        }

        platform_sim::PlatformSimulator::Options options;
        options.bootstrap_token = kBootstrapToken;
        options.work_dir = stage_ / "sim";
        options.model.generate_tasks = false;
        options.certificate_host_names = {kPlatformName};
        sim_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        sim_->start();
        fs::copy_file(sim_->ca_file(), root_ / "etc" / "platform-ca.pem");

        names_ = std::make_unique<e2e::DnsResponder>(kNameServer, kPlatformName, "127.0.0.1");
        if (!names_->bind_error().empty()) {
            GTEST_SKIP() << names_->bind_error();
        }
    }

    // The root: the unpacked ZIP in /opt/quarvix, the C library files the node names and its
    // loader, the account files, a resolv.conf naming this test's server, and empty /proc,
    // /dev, /tmp and a home.
    void lay_out_root() {
        updater::extract_zip_archive(package_, root_ / "opt" / "quarvix");
        const fs::path node = root_ / "opt" / "quarvix" / "quarvix-server";
        ASSERT_TRUE(fs::exists(node)) << "the package holds no quarvix-server";
        const auto needs = release_test::read_link_needs(node);
        // The loader goes under the path the executable names, the others where it looks.
        const std::string headers =
            release_test::output_of("LC_ALL=C readelf -l '" + node.string() + "' 2>&1");
        std::smatch interpreter;
        ASSERT_TRUE(
            std::regex_search(headers, interpreter, std::regex(R"(interpreter: (/[^\]]+)\])")))
            << headers;
        for (const auto& library : needs.libraries) {
            const auto found = system_library(library);
            ASSERT_TRUE(found.has_value()) << library;
            fs::path target = root_ / "lib" / found->parent_path().filename() / library;
            if (library.rfind("ld-linux", 0) == 0) {
                target = root_ / fs::path(interpreter[1].str()).relative_path();
            }
            fs::create_directories(target.parent_path());
            fs::copy_file(*found, target, fs::copy_options::overwrite_existing);
            copied_libraries_.push_back(library);
        }
        for (const char* folder : {"etc", "proc", "dev", "tmp", "root"}) {
            fs::create_directories(root_ / folder);
        }
        fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
        std::ofstream(root_ / "etc" / "passwd") << "root:x:0:0:root:/root:/bin/sh\n";
        std::ofstream(root_ / "etc" / "group") << "root:x:0:\n";
        std::ofstream(root_ / "etc" / "resolv.conf") << "nameserver " << kNameServer << "\n";
    }

    void TearDown() override {
        if (node_pid_ > 0) {
            kill(node_pid_, SIGKILL);
            int status = 0;
            waitpid(node_pid_, &status, 0);
        }
        names_.reset();
        if (sim_) {
            sim_->stop();
        }
        // The node's mounts lived in its own namespace; here /dev and /proc are empty
        // folders. Nothing is removed should they not be.
        std::error_code ignored;
        if (!stage_.empty() && fs::is_empty(root_ / "dev", ignored) &&
            fs::is_empty(root_ / "proc", ignored)) {
            fs::remove_all(stage_, ignored);
        }
    }

    std::string output() const {
        std::ifstream file(stage_ / "node-output.txt");
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    }

    // The node's exit status when it has ended, else nullopt.
    std::optional<int> ended() {
        int status = 0;
        if (node_exit_) {
            return node_exit_;
        }
        if (waitpid(node_pid_, &status, WNOHANG) == node_pid_) {
            node_exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            node_pid_ = -1;
        }
        return node_exit_;
    }

    std::optional<Json> finished(long long id) const {
        return e2e::finished_task(sim_->model(), id);
    }

    bool completed(long long id) const { return e2e::task_completed(sim_->model(), id); }

    std::size_t vault_objects() const {
        return e2e::object_files(root_ / "opt" / "quarvix" / "stockage" / ".qvix-vault" /
                                 "objects");
    }

    // Waits for `done` while the node runs; false when the node ended or time ran out.
    bool wait_while_running(const std::function<bool()>& done) {
        return e2e::wait_until([&] { return done() || ended().has_value(); }, kLimit) &&
               !ended().has_value();
    }

    fs::path package_;
    fs::path stage_;
    fs::path root_;
    std::vector<std::string> copied_libraries_;
    std::unique_ptr<platform_sim::PlatformSimulator> sim_;
    std::unique_ptr<e2e::DnsResponder> names_;
    pid_t node_pid_ = -1;
    std::optional<int> node_exit_;
};

TEST_F(PortableReleaseNode, RunsInARootHoldingOnlyTheCLibraryAndReachesThePlatformByName) {
    const std::string content = e2e::blob_content(9 * 1024 * 1024 + 5, 29);
    const long long store = sim_->model().queue_task(
        {{"type_operation", "stocker_blob"}, {"identifiant_blob", "blob-portable"}}, content);
    node_pid_ =
        start_in_root(root_, "/opt/quarvix/quarvix-server",
                      {"HOME=/root", "TMPDIR=/tmp",
                       "QUARVIX_API_URL=https://" + std::string(kPlatformName) + ":" +
                           std::to_string(sim_->port()),
                       "QUARVIX_API_CA_BUNDLE=/etc/platform-ca.pem",
                       "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + std::string(kBootstrapToken),
                       "QUARVIX_TASK_POLL_BUSY_SECONDS=1", "QUARVIX_TASK_POLL_IDLE_SECONDS=3",
                       // Blobs from 1 MiB on are cut into 4 MiB segments.
                       "QUARVIX_SEGMENTATION_THRESHOLD_MB=1", "QUARVIX_SEGMENT_SIZE_MB=4",
                       e2e::dashboard_port_setting()},
                      stage_ / "node-output.txt");
    ASSERT_GT(node_pid_, 0);

    const bool heartbeat =
        wait_while_running([&] { return !sim_->requests_to("/api/servers/heartbeat").empty(); });
    if (!heartbeat && ended() && *ended() >= kUnshare && *ended() <= kChroot) {
        GTEST_SKIP() << "the machine refuses " << step_name(*ended()) << ": " << output();
    }
    ASSERT_TRUE(heartbeat) << "no heartbeat; node status "
                           << (ended() ? step_name(*ended()) : "running") << "\n"
                           << output();
    EXPECT_GT(names_->queries_for_name(), 0) << "the platform was not reached by its name";

    ASSERT_TRUE(wait_while_running([&] { return finished(store).has_value(); })) << output();
    ASSERT_TRUE(completed(store)) << finished(store)->dump() << output();
    EXPECT_EQ(vault_objects(), 3u) << "9 MiB in 4 MiB segments";

    ASSERT_NO_FATAL_FAILURE(e2e::return_then_delete(
        sim_->model(), "blob-portable",
        [&](const std::function<bool()>& done) { return wait_while_running(done); },
        [&] { return vault_objects(); }, [&] { return output(); }));

    // The dashboard answers this caller (root, like the node) on the test's port.
    const dashboard_test::Answer page = e2e::first_dashboard_answer("/", std::chrono::seconds(30));
    ASSERT_NE(page.status, 0) << output();
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<title>Serveur de stockage Quarvix</title>"), std::string::npos);

    // Nothing but the C library was there to be loaded.
    for (const auto& library : copied_libraries_) {
        EXPECT_TRUE(library == "libc.so.6" || library == "libm.so.6" ||
                    library.rfind("ld-linux", 0) == 0)
            << library;
    }
    EXPECT_EQ(output().find(kBootstrapToken), std::string::npos) << "no secret on the output";
}

}  // namespace
