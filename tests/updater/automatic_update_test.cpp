// The agent's automatic update: from a heartbeat that announces a version to the node's exit
// with status 0, the journal lines, and the progress the dashboard's update card reads.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "release_signing.hpp"
#include "update_server_fixture.hpp"
#include "updater/blocked_update.hpp"
#include "updater/platform_descriptor.hpp"
#include "updater/process.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using support::Json;

class AutomaticUpdate : public UpdateServerFixture {
  protected:
    void SetUp() override {
        UpdateServerFixture::SetUp();
        // The hook stores the requested status instead of letting the process end, so the test can
        // go on and inspect the state left behind.
        updater::set_process_end_hook([this](int status) { exit_status_ = status; });
    }

    // The platform announces `version` at the manifest's address; one heartbeat brings the news.
    void announce(const std::string& version) {
        sim_->model().set_software_offer(
            platform_sim::SoftwareOffer{version, "", "/updates/manifest.json", "Notes"});
        ASSERT_TRUE(client().sync_now());
    }

    // Returns false in each outcome these tests cover, a scheduled update included, so the result
    // has to be read from the exit status and the runtime state.
    bool try_update() {
        return client()._maybe_apply_automatic_update(tunnel_client::load_node_config(),
                                                      Json::object());
    }

    std::string runtime_text(const std::string& key) const {
        return support::as_text(support::member(tunnel_client::load_runtime_state(), key));
    }

    // A node whose service manager asks it to hold updates back for `hold` after its start,
    // with 1.2.0 published and announced.
    void announce_to_a_service_node_holding_updates_for(std::chrono::seconds hold) {
        hold_updates_after_start_ = hold;
        install_recording_helper();
        publish("1.2.0");
        announce("1.2.0");
    }

    void customise_client(tunnel_client::TunnelClient::Options& options) override {
        options.service.hold_updates_after_start = hold_updates_after_start_;
    }

    std::optional<int> exit_status_;
    std::chrono::seconds hold_updates_after_start_{0};
};

TEST_F(AutomaticUpdate, EndsTheNodeWithStatusZeroOnceTheHelperIsStarted) {
    install_recording_helper();
    publish("1.2.0");
    announce("1.2.0");

    EXPECT_FALSE(try_update());

    EXPECT_EQ(exit_status_, 0);
    const auto warning = lines_with(
        "[WARNING] [UPDATE] Redémarrage automatique du logiciel pour appliquer la version 1.2.0.");
    EXPECT_EQ(warning.size(), 1u);
    // The helper's record may appear after the update pass has returned, so the test polls for it
    // instead of checking once.
    EXPECT_TRUE(wait_until([&] { return fs::exists(helper_record()); }));
    // The dashboard's update card reads these.
    EXPECT_EQ(runtime_text("auto_update_stage"), "installing_scheduled");
    EXPECT_EQ(runtime_text("auto_update_message"),
              "Mise à jour 1.2.0 planifiée. Redémarrage automatique du logiciel.");
    EXPECT_EQ(runtime_text("last_update_error"), "");
    EXPECT_EQ(runtime_text("pending_update_version"), "1.2.0");
    EXPECT_EQ(runtime_text("last_downloaded_version"), "1.2.0");
    // The platform's own release notes are not overwritten by the scheduler's.
    EXPECT_EQ(runtime_text("release_notes"), "Notes");
}

// A node that its service manager has just started (and an installer waits to see running)
// takes an announced update only once the hold is over, then as usual.
TEST_F(AutomaticUpdate, AYoungServiceNodeHoldsTheUpdateBackUntilTheHoldIsOver) {
    announce_to_a_service_node_holding_updates_for(std::chrono::seconds(30));

    EXPECT_FALSE(try_update());
    clock_.advance(29);
    EXPECT_FALSE(try_update());
    EXPECT_EQ(update_requests(), 0u);
    EXPECT_EQ(exit_status_, std::nullopt);

    clock_.advance(1);
    EXPECT_FALSE(try_update());
    EXPECT_EQ(exit_status_, 0);
    EXPECT_EQ(runtime_text("auto_update_stage"), "installing_scheduled");
}

// A clock set back since the start ends the hold instead of stretching it by as much.
TEST_F(AutomaticUpdate, AClockSetBackEndsTheHold) {
    announce_to_a_service_node_holding_updates_for(std::chrono::seconds(30));
    clock_.advance(-3600);

    EXPECT_FALSE(try_update());
    EXPECT_EQ(exit_status_, 0);
}

TEST_F(AutomaticUpdate, AFailureIsJournalledOnceAndShownOnTheDashboard) {
    publish("1.2.0");  // no helper installed
    announce("1.2.0");

    EXPECT_FALSE(try_update());

    EXPECT_EQ(exit_status_, std::nullopt);
    const std::string error = "Helper de mise à jour introuvable: " +
                              (install_dir() / runtime_paths::updater_executable_name()).string();
    EXPECT_EQ(
        lines_with("[ERROR] [UPDATE] Impossible de planifier la mise à jour automatique: " + error)
            .size(),
        1u);
    EXPECT_EQ(runtime_text("auto_update_stage"), "error");
    EXPECT_EQ(runtime_text("auto_update_message"), "Échec de la mise à jour automatique.");
    EXPECT_EQ(runtime_text("last_update_error"), error);
    // The version counts as downloaded although the update failed: the missing helper is noticed
    // only after the package has been fetched.
    EXPECT_EQ(runtime_text("last_downloaded_version"), "1.2.0");

    // The next idle passes neither fetch nor journal again.
    const std::size_t requests = update_requests();
    const std::size_t lines = tunnel_client::journal_lines().size();
    EXPECT_FALSE(try_update());
    EXPECT_FALSE(try_update());
    EXPECT_EQ(update_requests(), requests);
    EXPECT_EQ(tunnel_client::journal_lines().size(), lines);
    EXPECT_EQ(runtime_text("auto_update_stage"), "error");
}

TEST_F(AutomaticUpdate, AnUnsignedReleaseIsRefusedWithAJournalLineAndADashboardMessage) {
    install_recording_helper();
    // A fresh public key is put in place and the signature is published empty, so the refusal is
    // for a missing signature and not for a wrong one.
    updater::use_release_public_key(
        release_signing::ReleaseSigningKey::generate().public_key_base64());
    publish("1.2.0", Json{{"signature", ""}});
    announce("1.2.0");

    EXPECT_FALSE(try_update());

    EXPECT_EQ(exit_status_, std::nullopt);
    const std::string error =
        "Mise à jour 1.2.0 refusée: le manifeste ne porte pas la signature "
        "de l'éditeur pour " +
        updater::current_platform_descriptor().key + ".";
    EXPECT_EQ(
        lines_with("[ERROR] [UPDATE] Impossible de planifier la mise à jour automatique: " + error)
            .size(),
        1u);
    EXPECT_EQ(runtime_text("auto_update_stage"), "error");
    EXPECT_EQ(runtime_text("last_update_error"), error);
    // No package request shows that the signature is checked before the download starts.
    EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 0u);
    EXPECT_FALSE(fs::exists(helper_record()));
}

TEST_F(AutomaticUpdate, NothingHappensWithoutANewerAnnouncedVersion) {
    install_recording_helper();
    publish("1.2.0");
    // The manifest offers 1.2.0 but the heartbeat announces only 1.1.0. The announced version
    // decides, so not even the manifest is requested.
    announce("1.1.0");

    EXPECT_FALSE(try_update());

    EXPECT_EQ(update_requests(), 0u);
    EXPECT_EQ(exit_status_, std::nullopt);
    EXPECT_EQ(runtime_text("auto_update_stage"), "idle");
}

TEST_F(AutomaticUpdate, AVersionWhoseApplyFailedBeforeThisStartIsNotTriedAgain) {
    install_recording_helper();
    publish("1.2.0");
    // Stands in for a failure recorded by an earlier run. Its reason text must come back unchanged
    // as both the last error and the block reason.
    updater::record_blocked_update({"1.2.0", "Archive de mise à jour invalide."});
    announce("1.2.0");  // the client, constructed here, reads the record at boot

    EXPECT_FALSE(try_update());

    EXPECT_EQ(update_requests(), 0u);
    EXPECT_EQ(exit_status_, std::nullopt);
    EXPECT_EQ(runtime_text("auto_update_stage"), "error");
    EXPECT_EQ(runtime_text("last_update_error"), "Archive de mise à jour invalide.");
    EXPECT_EQ(runtime_text("blocked_update_version"), "1.2.0");
    EXPECT_EQ(runtime_text("blocked_update_reason"), "Archive de mise à jour invalide.");
    // Only the type is checked here, not the moment at which the block ends.
    EXPECT_TRUE(tunnel_client::load_runtime_state()["blocked_update_until"].is_number());
    // A newer version is not blocked, and lifts the block the dashboard showed.
    publish("1.3.0");
    announce("1.3.0");
    EXPECT_FALSE(try_update());
    EXPECT_EQ(exit_status_, 0);
    // The block has to vanish in two places: the runtime state that the dashboard reads, and the
    // file that a later start would read.
    EXPECT_EQ(runtime_text("blocked_update_version"), "");
    EXPECT_FALSE(fs::exists(updater::blocked_update_file()));
}

}  // namespace
}  // namespace update_test
