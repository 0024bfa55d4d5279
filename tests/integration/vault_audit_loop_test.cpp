// The background audit against the platform simulator: a modified and a missing object found,
// journalled, counted and reported with the incident report of a task; the blob's next return
// failing at once with the same text; a pass resumed from the position kept in the index;
// nothing read while a task holds a pause; a vault gone mid-pass taken for a vanished disk, not
// for missing blobs; and the thread ending promptly when asked, whatever the pace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "agent/vault_audit.hpp"
#include "agent_fixture.hpp"
#include "common/json_keys.hpp"
#include "machine/snapshot.hpp"
#include "owner_insight/alert_causes.hpp"
#include "server_config_web/metrics_page.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"
#include "vault/vault_audit.hpp"

namespace tunnel_client::testing {
namespace {

namespace fs = std::filesystem;
using test_support::keys_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// A pass over a small vault in a fraction of a second; the manual clock never moves, so the
// next pass never comes within a test.
constexpr double kShortPeriodDays = 0.5 / 86400.0;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class VaultAuditLoop : public AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        forget_vault_audit_figures();
        client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x3c')));
    }
    void TearDown() override {
        audit_.reset();
        forget_vault_audit_figures();
        AgentFixture::TearDown();
    }

    fs::path storage_root() const { return work_dir_ / "stockage"; }
    vault::LocalVault open_vault() {
        return vault::LocalVault(storage_root(), client().vault_key_b64.get(), 32);
    }
    void store(const std::string& id, const std::string& bytes) {
        const fs::path incoming = work_dir_ / ("in-" + id);
        write_file(incoming, bytes);
        open_vault().store_blob(id, incoming, false);
    }
    fs::path object_of(const std::string& id) {
        return open_vault().recorded_objects(id).objects.front();
    }
    void start_audit(double period_days = kShortPeriodDays) {
        audit_ = std::make_unique<VaultAudit>(client(), period_days, 20.0);
        audit_->start();
    }

    // Three blobs of 2000 bytes, and an audit whose pass has begun and waits, before its first
    // read, for the task that holds the pause returned; none when it never waited for it.
    std::optional<VaultAudit::Pause> three_blobs_and_an_audit_paused_before_reading() {
        for (const char* id : {"a", "b", "c"}) {
            store(id, std::string(2000, id[0]));
        }
        audit_ = std::make_unique<VaultAudit>(client(), kShortPeriodDays, 20.0);
        std::optional<VaultAudit::Pause> pause(audit_->pause());
        audit_->start();
        if (!eventually([&] { return audit_->state() == VaultAudit::State::paused; })) {
            return std::nullopt;
        }
        return pause;
    }

    std::unique_ptr<VaultAudit> audit_;
};

TEST_F(VaultAuditLoop, AModifiedAndAMissingObjectAreFoundReportedAndCounted) {
    store("sain", std::string(4000, 's'));
    store("modifie", std::string(5000, 'm'));
    store("disparu", std::string(6000, 'd'));
    write_file(object_of("modifie"), std::string(4999, 'm') + "M");
    const fs::path gone = object_of("disparu");
    fs::remove(gone);

    start_audit();
    ASSERT_TRUE(eventually([&] { return vault_audit_figures().last_pass_ended_at.has_value(); }));
    audit_->stop();

    const std::string modified = std::string(vault::VAULT_INTEGRITY_MESSAGE);
    const std::string missing = "Objet coffre introuvable: " + gone.string();
    const std::vector<Json> events = sim_->model().security_events();
    ASSERT_THAT(events, SizeIs(2));
    const Json snapshot = get_server_snapshot(load_node_config());
    std::map<std::string, Json> by_blob;
    for (const Json& event : events) {
        EXPECT_THAT(keys_of(event), ElementsAre("adresse_mac", "niveau", "type_incident", "message",
                                                "type_operation", "tache_fichier_id",
                                                "identifiant_blob", "chemin_relatif", "details"));
        EXPECT_EQ(event["adresse_mac"], snapshot["adresse_mac"]);
        EXPECT_EQ(event["type_incident"], "integrite_blob");
        EXPECT_EQ(event["type_operation"], "audit");
        EXPECT_EQ(event["tache_fichier_id"], nullptr);
        EXPECT_EQ(event["chemin_relatif"], "vault://" + event["identifiant_blob"].get<std::string>());
        EXPECT_EQ(event["details"], (Json{{"source", "server_node"},
                                          {"version_logiciel", settings().SOFTWARE_VERSION},
                                          {"serveur_nom", snapshot["nom"]},
                                          {"zone_stockage", snapshot["zone_stockage"]}}));
        by_blob[event["identifiant_blob"].get<std::string>()] = event;
    }
    EXPECT_EQ(by_blob["modifie"]["niveau"], "critical");
    EXPECT_EQ(by_blob["modifie"]["message"], modified);
    EXPECT_EQ(by_blob["disparu"]["niveau"], "warning");
    EXPECT_EQ(by_blob["disparu"]["message"], missing);

    EXPECT_THAT(lines_with("[SECURITY] Audit du coffre: blob "),
                UnorderedElementsAre(HasSubstr("blob modifie en échec: " + modified),
                                     HasSubstr("blob disparu en échec: " + missing)));
    EXPECT_THAT(lines_with("Incident de sécurité signalé à l'API."), SizeIs(2));
    // The owner's integrity alert counts them.
    const Json state = load_runtime_state();
    const Json* incidents = support::member(state, INTEGRITY_INCIDENTS_KEY);
    ASSERT_NE(incidents, nullptr);
    EXPECT_THAT(*incidents, SizeIs(2));

    const VaultAuditFigures figures = vault_audit_figures();
    EXPECT_EQ(figures.incidents, 2u);
    EXPECT_EQ(figures.blobs_verified, 1u);
    EXPECT_EQ(figures.bytes_read, 4000u + 5000u);
    EXPECT_EQ(figures.pass_progress, 1.0);
    server_config_web::MetricsValues values;
    values.audit = figures;
    const std::string metrics = server_config_web::render_metrics(values);
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_audit_incidents_total 2\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_audit_blobs_verified_total 1\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_audit_bytes_read_total 9000\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_audit_pass_progress_ratio 1\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_audit_last_pass_end_timestamp_seconds "));

    // The pass's end is kept in the index, and the next pass waits for its period.
    vault::LocalVault vault = open_vault();
    const vault::AuditProgress kept = vault::load_audit_progress(*vault.index_for_audit());
    EXPECT_EQ(kept.last_pass_ended_at, clock_.now());
    EXPECT_EQ(kept.last_row, "");
    EXPECT_GT(kept.pass_started_at, clock_.now());
}

TEST_F(VaultAuditLoop, TheBlobsNextReturnFailsAtOnceWithTheSameText) {
    const std::string bytes(5000, 'r');
    store("retour", bytes);
    const fs::path object = object_of("retour");
    write_file(object, std::string(4999, 'r') + "R");
    start_audit();
    ASSERT_TRUE(eventually([&] { return sim_->model().security_events().size() == 1; }));
    audit_->stop();

    // The object is put back as it was stored: only the audit's finding can fail the return now.
    write_file(object, bytes);
    const long long id = sim_->model().queue_task({{"type_operation", "recuperer_blob"},
                                                   {"identifiant_blob", "retour"},
                                                   {"payload", {{"chemin_relatif", "vault://retour"}}}});
    EXPECT_FALSE(client()._process_one_task(load_node_config(), get_server_snapshot(load_node_config())));
    ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(1));
    EXPECT_EQ(sim_->model().failed_tasks().back()["task"]["id"], id);
    EXPECT_EQ(sim_->model().failed_tasks().back()["report"]["erreur"],
              std::string(vault::VAULT_INTEGRITY_MESSAGE));
    EXPECT_THAT(sim_->model().returned_blobs(), IsEmpty()) << "nothing was sent";
}

TEST_F(VaultAuditLoop, APassResumesFromThePositionKeptInTheIndex) {
    for (const char* id : {"a", "b", "c", "d"}) {
        store(id, std::string(3000, id[0]));
    }
    // The first two records in key order were audited before a restart; the first of them has
    // been modified since, which this pass must not read again.
    std::vector<vault::AuditRecord> records;
    {
        vault::LocalVault vault = open_vault();
        records = vault.index_for_audit()->records_after("", 10);
        ASSERT_THAT(records, SizeIs(4));
        vault::save_audit_progress(*vault.index_for_audit(),
                                   vault::AuditProgress{records[1].row, clock_.now(), 2, {}});
    }
    write_file(object_of(records[0].blob_id), "changé");

    start_audit();
    ASSERT_TRUE(eventually([&] { return vault_audit_figures().last_pass_ended_at.has_value(); }));
    audit_->stop();
    EXPECT_EQ(vault_audit_figures().blobs_verified, 2u) << "the two records after the position";
    EXPECT_EQ(vault_audit_figures().bytes_read, 6000u);
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
}

TEST_F(VaultAuditLoop, NothingIsReadWhileATaskHoldsAPauseAndThePassGoesOnAfterIt) {
    std::optional<VaultAudit::Pause> pause = three_blobs_and_an_audit_paused_before_reading();
    ASSERT_TRUE(pause);
    EXPECT_EQ(vault_audit_figures().bytes_read, 0u);
    EXPECT_EQ(vault_audit_figures().blobs_verified, 0u);
    pause.reset();
    ASSERT_TRUE(eventually([&] { return vault_audit_figures().last_pass_ended_at.has_value(); }));
    audit_->stop();
    EXPECT_EQ(vault_audit_figures().blobs_verified, 3u);
    EXPECT_EQ(vault_audit_figures().bytes_read, 6000u);
}

TEST_F(VaultAuditLoop, AVaultThatVanishesMidPassIsNoFindingAndThePassGoesOnOnceItIsBack) {
    std::optional<VaultAudit::Pause> pause = three_blobs_and_an_audit_paused_before_reading();
    ASSERT_TRUE(pause);
    // The disk goes away with the vault open and a batch under way.
    const fs::path away = storage_root().string() + "-debranche";
    fs::rename(storage_root(), away);
    pause.reset();
    ASSERT_TRUE(eventually([&] { return audit_->state() == VaultAudit::State::no_vault; }));
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
    EXPECT_THAT(lines_with("Audit du coffre"), IsEmpty());
    EXPECT_EQ(vault_audit_figures().incidents, 0u);

    fs::rename(away, storage_root());
    ASSERT_TRUE(eventually([&] { return vault_audit_figures().last_pass_ended_at.has_value(); }));
    audit_->stop();
    EXPECT_EQ(vault_audit_figures().blobs_verified, 3u) << "every blob read once it was back";
    EXPECT_EQ(vault_audit_figures().incidents, 0u);
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
}

TEST_F(VaultAuditLoop, TheThreadStopsPromptlyWhateverThePaceAndWhilePaused) {
    store("lent", std::string(3000, 'l'));
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused);
        // The default period: the audit waits for days before its first read.
        forget_vault_audit_figures();
        std::optional<VaultAudit::Pause> pause;
        start_audit(30.0);
        // Once its pass has begun, the audit waits for its first read (or for the pause).
        ASSERT_TRUE(eventually([] { return vault_audit_figures().pass_started_at.has_value(); }));
        if (paused) {
            pause.emplace(audit_->pause());
        }
        auto stopped = std::async(std::launch::async, [&] { audit_->stop(); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        stopped.wait();
        pause.reset();
        audit_.reset();
    }
    // The node's own stop ends it too.
    client().start();
    auto ended = std::async(std::launch::async, [&] { client_.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tunnel_client::testing
