// The update tests' platform: the agent fixture's simulator over real TLS, serving the files
// of a folder under /updates/, with the update folders and the install directory placed in
// the test's own scratch folder and the update state map emptied.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/file_bytes.hpp"
#include "integration/agent_fixture.hpp"
#include "runtime_paths.hpp"
#include "support/crypto.hpp"
#include "update_fixtures.hpp"
#include "updater/process.hpp"
#include "updater/release_signature.hpp"
#include "updater/update_clock.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"
#include "updater/update_state.hpp"

namespace update_test {

class UpdateServerFixture : public tunnel_client::testing::AgentFixture {
  protected:
    void customise_simulator(platform_sim::PlatformSimulator::Options& options) override {
        std::filesystem::create_directories(served_dir());
        options.model.updates_dir = served_dir();
    }

    void SetUp() override {
        AgentFixture::SetUp();
        std::filesystem::create_directories(install_dir());
        updater::use_update_locations(updates_dir(), install_dir());
        updater::_save_runtime_state(support::Json::object());
        updater::set_update_log_stream(&update_log_);
    }

    void TearDown() override {
        updater::set_update_log_stream(nullptr);
        updater::set_process_end_hook({});
        updater::set_update_clock({});
        updater::use_release_public_key(std::nullopt);
        AgentFixture::TearDown();
    }

    std::filesystem::path served_dir() const { return work_dir_ / "served"; }
    std::filesystem::path updates_dir() const { return work_dir_ / "updates"; }
    std::filesystem::path install_dir() const { return work_dir_ / "install"; }

    // Serves `bytes` as /updates/{name}; returns its URL.
    std::string serve(const std::string& name, const std::string& bytes) {
        test_support::write_bytes(served_dir() / name, bytes);
        return url_of(name);
    }
    std::string url_of(const std::string& name) const {
        return sim_->base_url() + "/updates/" + name;
    }

    // GET requests the simulator received under /updates/.
    std::size_t update_requests() const {
        std::size_t count = 0;
        for (const auto& request : sim_->requests()) {
            count += request.path.starts_with("/updates/") ? 1 : 0;
        }
        return count;
    }

    // Publishes a package and a manifest naming it under "default", with its digest and size
    // (the simulator signs it); returns the manifest's URL.
    std::string publish(const std::string& version,
                        support::Json extra_entry = support::Json::object(),
                        const std::string& package = package_bytes(2048)) {
        serve("p.zip", package);
        support::Json entry = {{"url", url_of("p.zip")},
                               {"sha256", support::crypto::sha256_hex(package)},
                               {"size", package.size()}};
        entry.update(extra_entry);
        return serve(
            "manifest.json",
            support::Json{{"latest_version", version}, {"packages", {{"default", entry}}}}.dump());
    }

    // An installed helper (a script) that records how it was started in helper_record().
    void install_recording_helper() {
        write_recording_script(install_dir() / runtime_paths::updater_executable_name(),
                               helper_record(), "helper");
    }
    std::filesystem::path helper_record() const { return work_dir_ / "helper-started"; }

    std::ostringstream update_log_;
};

}  // namespace update_test
