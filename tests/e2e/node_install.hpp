// The stage of an end-to-end test of the real node: a temporary folder holding "install/" with
// a copy of quarvix-server (so that its default storage folder lands inside it), "tmp/" for
// its temporary files and "served/" for releases, and a platform simulator over TLS that hands out
// only the tasks the test queues. Everything goes when the object does. Used by one test thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/blob_bytes.hpp"
#include "platform_simulator.hpp"

namespace e2e {

// Blob bytes that differ from blob to blob (by seed) and from byte to byte.
inline std::string blob_content(std::size_t size, unsigned seed) {
    return test_support::blob_bytes(size, seed);
}

class NodeInstall {
  public:
    // `pattern` is a mkdtemp pattern such as "/tmp/qvix-e2e-XXXXXX"; `server` the node
    // executable installed (by default the development build's).
    NodeInstall(std::string pattern, const std::string& bootstrap_token,
                const std::filesystem::path& server = QUARVIX_SERVER_BINARY) {
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        root_ = pattern;
        std::filesystem::create_directories(root_ / "install");
        std::filesystem::create_directories(root_ / "tmp");
        std::filesystem::create_directories(served());
        std::filesystem::copy_file(server, program());

        platform_sim::PlatformSimulator::Options options;
        options.bootstrap_token = bootstrap_token;
        options.work_dir = root_ / "sim";
        options.model.generate_tasks = false;
        options.model.updates_dir = served();
        simulator_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        simulator_->start();
    }
    NodeInstall(const NodeInstall&) = delete;
    NodeInstall& operator=(const NodeInstall&) = delete;

    ~NodeInstall() {
        simulator_->stop();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path program() const { return root_ / "install" / "quarvix-server"; }
    platform_sim::PlatformSimulator& simulator() { return *simulator_; }
    // The folder the simulator serves under /updates/ (empty unless a test lays a release in it).
    std::filesystem::path served() const { return root_ / "served"; }

  private:
    std::filesystem::path root_;
    std::unique_ptr<platform_sim::PlatformSimulator> simulator_;
};

}  // namespace e2e
