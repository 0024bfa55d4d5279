// A fall-back of the vault to the previous generation of its index, as the owner meets it: one
// WARNING line on the SECURITY channel of the journal, the time in the runtime state, and a
// danger alert on both tabs of the page for as long as that time is set.
#include "storage/vault_index_alert.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "server_config_web/page_view.hpp"

namespace {

using support::Json;

TEST(VaultIndexAlert, FallBackIsJournalledAndStampedInTheRuntimeState) {
    tunnel_client::initialise_state_stores(tunnel_client::settings(), "/opt/quarvix");
    tunnel_client::clear_logs();
    EXPECT_TRUE(tunnel_client::load_runtime_state()["vault_index_fallback_at"].is_null());

    struct Case {
        vault::IndexFallback event;
        std::string message;
    };
    const std::string tail =
        " : retour à la génération précédente de l'index. La dernière opération sur les blobs "
        "peut être perdue ; aucun objet du coffre n'est supprimé.";
    const Case cases[] = {
        {{vault::IndexFault::not_authenticated, ""},
         "Index du coffre endommagé (authentification impossible)" + tail},
        {{vault::IndexFault::too_short, ""}, "Index du coffre endommagé (fichier tronqué)" + tail},
        {{vault::IndexFault::missing, "disque en lecture seule"},
         "Index du coffre endommagé (fichier absent)" + tail +
             " L'index courant n'a pas pu être rétabli : disque en lecture seule"},
    };
    for (const Case& c : cases) {
        tunnel_client::report_vault_index_fallback(c.event);
        const support::LogEntry entry = tunnel_client::read_logs(1).front();
        EXPECT_EQ(entry.message, c.message);
        EXPECT_EQ(entry.level, "WARNING");
        EXPECT_EQ(entry.channel, "SECURITY");
    }
    EXPECT_EQ(tunnel_client::journal_lines().size(), 3u);
    const Json state = tunnel_client::load_runtime_state();
    EXPECT_TRUE(state["vault_index_fallback_at"].is_number());
    // The rest of the state is kept.
    EXPECT_EQ(state["lifecycle_status"], "actif");
}

TEST(VaultIndexAlert, PageShowsADangerAlertOnBothTabsWhileSet) {
    server_config_web::PageValues values;
    values.config = Json::object();
    values.snapshot = Json::object();
    const std::string alert = "<strong>Index du coffre endommagé.</strong> Le 2024-05-01 10:00:00,";
    for (const char* tab : {"overview", "logs"}) {
        values.active_tab = tab;
        values.vault_index_fallback_at.reset();
        EXPECT_EQ(server_config_web::render_page(values).find("Index du coffre endommagé"),
                  std::string::npos)
            << tab;
        values.vault_index_fallback_at = "2024-05-01 10:00:00";
        const std::string page = server_config_web::render_page(values);
        const std::size_t at = page.find(alert);
        ASSERT_NE(at, std::string::npos) << tab;
        EXPECT_NE(page.rfind("<div class=\"alert alert-danger", at), std::string::npos) << tab;
    }
}

}  // namespace
