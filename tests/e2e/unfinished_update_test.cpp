// End to end: the real quarvix-server started over an install that an update apply left
// half-done, as a power cut while it was copying leaves it: the apply's record at stage
// "copying", the new node already copied, a file the update brought, the previous node in the
// rollback copy. The node settles that before anything else: the previous version is put back,
// the node starts afresh from it in the same process, journals the rollback (standard output
// and the dashboard's journal) and reports the previous version to the platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "support/json_values.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr const char* kBootstrapToken = "bootstrap-token-for-the-unfinished-update-test";
constexpr const char* kPreviousVersion = "0.9.0";

// The first `version_logiciel` a heartbeat carried, or "" before any.
std::string first_heartbeat_version(const platform_sim::PlatformSimulator& sim) {
    for (const auto& request : sim.requests_to("/api/servers/heartbeat")) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("version_logiciel") &&
            body["version_logiciel"].is_string()) {
            return body["version_logiciel"].get<std::string>();
        }
    }
    return "";
}

TEST(UnfinishedUpdate, TheNodeRollsBackAHalfCopiedUpdateAndRunsThePreviousVersion) {
    ASSERT_NE(std::string(QUARVIX_SOFTWARE_VERSION), kPreviousVersion);
    e2e::NodeInstall install("/tmp/qvix-unfinished-XXXXXX", kBootstrapToken);
    const fs::path dir = install.program().parent_path();

    // The previous version, as the rollback copy holds it: a start script that runs the real
    // node, as version 0.9.0, from a copy beside it (so that its install directory is this one).
    fs::copy_file(QUARVIX_SERVER_BINARY, dir / "quarvix-server.bin");
    const std::string previous_node = std::string("#!/bin/sh\nQUARVIX_SERVER_VERSION=") +
                                      kPreviousVersion + " exec \"$0.bin\" \"$@\"\n";
    fs::create_directories(dir / ".quarvix-update" / "backup");
    write_bytes(dir / ".quarvix-update" / "backup" / "quarvix-server", previous_node);
    fs::permissions(dir / ".quarvix-update" / "backup" / "quarvix-server",
                    static_cast<fs::perms>(0755), fs::perm_options::replace);
    write_bytes(dir / ".quarvix-update" / "apply.json",
                R"({"version": "1.2.0", "stage": "copying", "entries": [
                    {"name": "added.txt", "existed_before": false},
                    {"name": "quarvix-server", "existed_before": true}]})");
    // What the cut apply had copied already: the new node (the real one, install.program())
    // and a file of its own.
    write_bytes(dir / "added.txt", "brought by 1.2.0");

    e2e::NodeProcess node(install.program(),
                          {"QUARVIX_API_URL=" + install.simulator().base_url(),
                           "QUARVIX_API_CA_BUNDLE=" + install.simulator().ca_file().string(),
                           std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
                           "TMPDIR=" + (install.root() / "tmp").string(),
                           "HOME=" + install.root().string(), "PATH=/usr/bin:/bin"},
                          install.root() / "node.out");

    ASSERT_TRUE(e2e::wait_until(
        [&] { return !first_heartbeat_version(install.simulator()).empty() || !node.running(); },
        std::chrono::seconds(90)))
        << node.output();
    EXPECT_EQ(first_heartbeat_version(install.simulator()), kPreviousVersion) << node.output();
    // Started afresh in place: the process the test started is the one running.
    EXPECT_TRUE(node.running()) << node.output();

    const std::string line =
        "[WARNING] [UPDATE] Mise à jour 1.2.0 interrompue: la version précédente a été restaurée.";
    EXPECT_NE(node.output().find(line), std::string::npos) << node.output();
    const dashboard_test::Answer logs =
        e2e::first_dashboard_answer("/?tab=logs", std::chrono::seconds(30));
    ASSERT_EQ(logs.status, 200) << node.output();
    EXPECT_NE(logs.body.find("Mise à jour 1.2.0 interrompue: la version précédente a été "
                             "restaurée."),
              std::string::npos);

    EXPECT_EQ(read_bytes(install.program()), previous_node);
    EXPECT_FALSE(fs::exists(dir / "added.txt"));
    EXPECT_FALSE(fs::exists(dir / ".quarvix-update"));

    EXPECT_EQ(node.stop(SIGTERM), 0) << node.output();
}

}  // namespace
