// The storage directory on the dashboard, over real HTTP: a dangerous directory typed into the
// settings form is refused with a danger alert naming it and nothing reaches the platform; a
// directory the platform's profile proposed and the node refused, or a root whose disk is
// missing, shows as a danger alert on every page until it is settled.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "dashboard_fixture.hpp"
#include "flash_location.hpp"
#include "node_state/journal.hpp"
#include "node_state/state_store.hpp"

namespace server_config_web {
namespace {

namespace fs = std::filesystem;
using support::Json;
using testing::DashboardFixture;

constexpr const char* kProfile = "/api/servers/profile";

bool contains(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
}

// What the page shows for a text with "/" and "'", as the template escapes them.
std::string escaped(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '/') {
            out += "&#x2F;";
        } else if (c == '\'') {
            out += "&#39;";
        } else {
            out += c;
        }
    }
    return out;
}

class StorageDirectoryOnTheDashboard : public DashboardFixture {};

TEST_F(StorageDirectoryOnTheDashboard, ADangerousDirectoryTypedIntoTheFormIsRefused) {
    const Json before = tunnel_client::load_node_config();
    for (const std::string& typed : {std::string("/"), std::string("/usr/lib"), work_dir_.string(),
                                     (work_dir_ / "a" / "b").string()}) {
        SCOPED_TRACE(typed);
        sim_->clear_requests();
        auto response = post({{"server_name", "Nas"}, {"storage_directory", typed}});
        ASSERT_TRUE(response);
        ASSERT_EQ(response.status, 302);
        const auto outcome = testing::outcome_at(response.header("Location"));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->level, "danger");
        EXPECT_TRUE(contains(outcome->ok, "Répertoire de stockage refusé")) << outcome->ok;
        EXPECT_TRUE(sim_->requests_to(kProfile).empty()) << "nothing was sent";
        EXPECT_EQ(tunnel_client::load_node_config(), before);
    }
    EXPECT_FALSE(fs::exists(work_dir_ / "a"));
    int security_lines = 0;
    for (const std::string& line : tunnel_client::journal_lines()) {
        security_lines += contains(line, "[WARNING] [SECURITY] Répertoire de stockage refusé");
    }
    EXPECT_EQ(security_lines, 4);

    // An acceptable new folder goes to the platform as before.
    auto accepted = post({{"storage_directory", (work_dir_ / "nouveau").string()}});
    ASSERT_TRUE(accepted);
    const auto accepted_outcome = testing::outcome_at(accepted.header("Location"));
    ASSERT_TRUE(accepted_outcome);
    EXPECT_EQ(accepted_outcome->level, "success");
    EXPECT_EQ(last_body_to(kProfile)["repertoire_stockage"], (work_dir_ / "nouveau").string());
}

TEST_F(StorageDirectoryOnTheDashboard, RefusedProfileAndMissingDiskShowAsDangerAlerts) {
    // The platform's profile names the system's own folder: refused, the root in force stays.
    sim_->model().set_profile_members({{"repertoire_stockage", "/etc"}});
    client().sync_remote_profile(true);
    const std::string in_force = tunnel_client::load_node_config()["storage_directory"];
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_TRUE(contains(page.body, "alert alert-danger"));
    EXPECT_TRUE(contains(page.body, escaped("Répertoire de stockage refusé : /etc (c'est un "
                                            "dossier du système (/etc)). Le répertoire " +
                                            in_force + " reste en service.")))
        << page.body;

    // The root in force whose parent is missing (its disk is not there): a second alert, on
    // the journal tab too.
    const fs::path missing = work_dir_ / "disque" / "stockage";
    tunnel_client::save_node_config(Json{{"storage_directory", missing.string()}});
    auto logs = get("/?tab=logs");
    ASSERT_TRUE(logs);
    EXPECT_TRUE(contains(logs.body, escaped("Répertoire de stockage introuvable : " +
                                            missing.string() + ". Son dossier parent")))
        << logs.body;
    EXPECT_FALSE(fs::exists(work_dir_ / "disque"));
}

}  // namespace
}  // namespace server_config_web
