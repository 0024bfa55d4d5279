// The dashboard served in-process on a free loopback port, in front of an agent that talks to
// the platform simulator over TLS (AgentFixture). Tests speak plain HTTP to it through
// HttpProbe, which follows no redirect, so each POST's Location can be read as sent.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "dashboard/http_probe.hpp"
#include "integration/agent_fixture.hpp"
#include "server_config_web/dashboard_server.hpp"
#include "support/json_values.hpp"

namespace server_config_web::testing {

class DashboardFixture : public tunnel_client::testing::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        server_ = std::make_unique<DashboardServer>(client(), 0);
        serving_ = std::thread([this] { server_->serve(); });
        http_ = std::make_unique<dashboard_test::HttpProbe>(server_->port());
    }

    void TearDown() override {
        http_.reset();
        server_->stop();
        serving_.join();
        server_.reset();
        AgentFixture::TearDown();
    }

    // A POST of `fields` as an urlencoded form, with extra headers.
    dashboard_test::Answer post(const dashboard_test::FormList& fields,
                                const dashboard_test::HeaderList& headers = {},
                                const std::string& path = "/") {
        return http_->post(fields, headers, path);
    }

    dashboard_test::Answer get(const std::string& path,
                               const dashboard_test::HeaderList& headers = {}) {
        return http_->get(path, headers);
    }

    // The body of the last request the simulator recorded for `path`, as JSON.
    support::Json last_body_to(const std::string& path) const {
        const auto recorded = sim_->requests_to(path);
        if (recorded.empty()) {
            return support::Json();
        }
        return support::Json::parse(recorded.back().body);
    }

    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    // Whether this machine's own disk, where the tests' storage folders live, is full enough for
    // the node to raise its free-space alert (a tenth of the disk or of the declared 100 Go left,
    // with a margin): a case that looks for a page without any alert cannot hold then.
    static bool machine_disk_raises_its_alert() {
        std::error_code error;
        const std::filesystem::space_info space =
            std::filesystem::space(std::filesystem::temp_directory_path(), error);
        if (error || space.capacity == 0) {
            return false;
        }
        const double left = static_cast<double>(space.available);
        return left < 0.12 * static_cast<double>(space.capacity) || left < 12e9;
    }

    std::unique_ptr<DashboardServer> server_;
    std::thread serving_;
    std::unique_ptr<dashboard_test::HttpProbe> http_;
};

}  // namespace server_config_web::testing
