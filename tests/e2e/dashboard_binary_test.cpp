// The real quarvix-server binary with its dashboard on 127.0.0.1 (this test's port, through
// QUARVIX_DASHBOARD_PORT), against an in-process platform simulator: it starts, serves "/",
// shows the agent's first heartbeat, and ends cleanly on SIGTERM or SIGINT; a port that is
// already taken ends start-up with a clear message and a non-zero status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/http_probe.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "platform_simulator.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The install and the node's environment get this same text, and a test later searches the node's
// output for it, so it must stay distinctive enough not to turn up there by chance.
constexpr const char* kBootstrapToken = "bootstrap-token-for-dashboard-e2e";

using e2e::NodeProcess;
using e2e::wait_until;

class DashboardBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        install_ =
            std::make_unique<e2e::NodeInstall>("/tmp/qvix-dashboard-e2e-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        // Borrowed from install_, so it is valid only until TearDown resets that pointer.
        sim_ = &install_->simulator();
    }

    // The tests keep their nodes in local variables, so each process object is gone before the
    // install and its simulator are destroyed here.
    void TearDown() override { install_.reset(); }

    // The caller owns the process and must poll for readiness itself, since nothing here waits for
    // the dashboard to answer.
    std::unique_ptr<NodeProcess> start_node() {
        return std::make_unique<NodeProcess>(
            install_->program(),
            std::vector<std::string>{
                "QUARVIX_API_URL=" + sim_->base_url(),
                "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
                "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + std::string(kBootstrapToken),
                "HOME=" + root_.string(), "PATH=/usr/bin:/bin"},
            root_ / "node-output.txt");
    }

    dashboard_test::HttpProbe dashboard_{e2e::dashboard_port()};
    fs::path root_;
    std::unique_ptr<e2e::NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
};

TEST_F(DashboardBinary, ServesThePageAndEndsCleanlyOnAStopSignal) {
    for (int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stop_signal));
        // Both rounds share one simulator. Without this, the SIGINT round could pass its heartbeat
        // check on a request left from the SIGTERM round.
        sim_->clear_requests();
        auto node = start_node();

        dashboard_test::Answer page;
        // The wait also ends when the node dies, so a failed start is reported at once instead of
        // after 30 seconds. That makes a true result ambiguous, hence the separate check for
        // status 200.
        ASSERT_TRUE(wait_until(
            [&] {
                page = dashboard_.get("/");
                return page.status == 200 || !node->running();
            },
            std::chrono::seconds(30)))
            << node->output();
        ASSERT_EQ(page.status, 200) << node->output();
        EXPECT_NE(page.body.find("Panneau local de stockage"), std::string::npos);

        // The agent runs beside the dashboard: its first accepted heartbeat shows on the page.
        EXPECT_TRUE(wait_until(
            [&] { return dashboard_.get("/").body.find("Derniere synchro") != std::string::npos; },
            std::chrono::seconds(30)))
            << node->output();
        EXPECT_FALSE(sim_->requests_to("/api/servers/heartbeat").empty());

        node->signal(stop_signal);
        const auto status = node->wait_for_exit(std::chrono::seconds(30));
        // An empty status means the node was still running after 30 seconds; the test must stop
        // here because the next line dereferences it.
        ASSERT_TRUE(status.has_value()) << "the node did not end: " << node->output();
        EXPECT_EQ(*status, 0) << node->output();
        const std::string output = node->output();
        EXPECT_NE(output.find("Panneau local : http://127.0.0.1:" +
                              std::to_string(e2e::dashboard_port()) + "/"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find(kBootstrapToken), std::string::npos) << "no secret on the output";
        // The probe reports status 0 when it gets no HTTP answer. The next round also needs this
        // port free.
        EXPECT_EQ(dashboard_.get("/").status, 0) << "the dashboard is gone";
    }
}

// A listener on the dashboard's port, as another program would hold it.
class PortSquatter {
  public:
    explicit PortSquatter(bool share_port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        // Lets the bind succeed while closed connections from an earlier test linger in TIME_WAIT;
        // on Linux it still does not permit two listeners on one port.
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (share_port) {
            // A program that allows sharing: the node must still refuse to share.
            setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(e2e::dashboard_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor has no return value, so the outcome is kept for bound(). If socket()
        // failed, bind fails on -1 and listen is not attempted.
        bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(socket_, 4) == 0;
    }
    ~PortSquatter() { ::close(socket_); }
    bool bound() const { return bound_; }

  private:
    int socket_ = -1;
    bool bound_ = false;
};

TEST_F(DashboardBinary, APortAlreadyInUseEndsStartUpWithAClearMessage) {
    for (bool share_port : {false, true}) {
        SCOPED_TRACE(share_port ? "listener allows port sharing" : "plain listener");
        PortSquatter squatter(share_port);
        // Without this check, the node could fail because of some other program and the round
        // would prove nothing about the chosen sharing mode.
        ASSERT_TRUE(squatter.bound()) << "the port is held by something else on this machine";
        auto node = start_node();
        const auto status = node->wait_for_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << "the node kept running: " << node->output();
        // The exact value separates this refusal from other failures, such as a crash, that a mere
        // non-zero check would accept.
        EXPECT_EQ(*status, 3) << node->output();
        const std::string output = node->output();
        EXPECT_NE(output.find("Le port " + std::to_string(e2e::dashboard_port()) +
                              " est déjà utilisé sur 127.0.0.1"),
                  std::string::npos)
            << output;
        // The address line belongs to a successful start, so it must not be printed for a port the
        // node never obtained.
        EXPECT_EQ(output.find("Panneau local : "), std::string::npos) << output;
    }
}

}  // namespace
