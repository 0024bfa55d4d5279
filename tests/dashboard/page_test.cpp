// The dashboard page rendered straight from its values: what each card, chip, box and tab
// shows for the node's state, and that whatever comes from the platform or the owner is shown
// as text, never as markup.
#include "server_config_web/page_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/snapshot.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "support/clock.hpp"

namespace server_config_web {
namespace {

constexpr double NOW = 1700000000.0;
constexpr std::uint64_t GIB = 1073741824;

tunnel_client::HostReadings sample_host() {
    tunnel_client::HostReadings host;
    host.disk_total_bytes = 500 * GIB;
    host.disk_free_bytes = 250 * GIB;
    host.ram_total_bytes = 16 * GIB;
    host.ram_available_bytes = 8 * GIB;
    host.cpu_threads = 8;
    host.host_name = "atelier-01";
    host.mac_address = "3c:22:fb:12:34:56";
    host.system = "Linux 6.1.0-18-amd64 (x86_64)";
    return host;
}

Json sample_config() {
    return Json{{"server_name", "Atelier"},
                {"storage_directory", "/srv/quarvix"},
                {"storage_zone", "france"},
                {"storage_limit_gb", 100},
                {"comment", ""},
                {"pairing_code", ""},
                {"api_base_url", "https://api.example"},
                {"heartbeat_interval", 120}};
}

bool contains(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
}

// Values of a node that started an hour ago and has heard nothing from the platform; each test
// changes the runtime state (through the real snapshot rules) or the agent's fields.
class PageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = sample_config();
        state_ = tunnel_client::make_default_runtime_state(tunnel_client::settings());
        state_["last_boot_at"] = NOW - 3600;
        values_.logs = {{"2024-05-01 10:00:00", "INFO", "SYSTEM", "Agent démarré.", ""}};
    }

    std::string render() {
        values_.config = config_;
        values_.snapshot = tunnel_client::build_server_snapshot(config_, state_, "/srv/quarvix",
                                                                sample_host(), NOW);
        return render_page(values_);
    }

    std::string render_tab(const std::string& tab) {
        values_.active_tab = tab;
        return render();
    }

    Json config_;
    Json state_;
    PageValues values_;
};

TEST_F(PageTest, FlashAlertOnlyWithAMessageAndInItsLevelsColour) {
    std::string page = render();
    EXPECT_FALSE(contains(page, "alert-success")) << "no message, no alert";
    EXPECT_FALSE(contains(page, "role=\"alert\""));

    values_.flash_message = "";
    EXPECT_FALSE(contains(render(), "role=\"alert\"")) << "an empty message shows nothing";

    values_.flash_message = "Retrait impossible : Erreur HTTP 500";
    values_.flash_level = "danger";
    page = render();
    EXPECT_TRUE(contains(page,
                         "class=\"alert alert-danger border-0 shadow-sm\" role=\"alert\">"
                         "Retrait impossible : Erreur HTTP 500</div>"));

    values_.flash_level = "";
    EXPECT_TRUE(contains(render(), "alert alert-success ")) << "an empty level is success";
}

TEST_F(PageTest, EmptyJournalShowsItsPlaceholderRow) {
    values_.logs = {{"", "INFO", "SYSTEM", "Aucun log disponible.", "Aucun log disponible."}};
    const std::string page = render_tab("logs");
    EXPECT_TRUE(contains(page,
                         "<tr><td>—</td><td class=\"level-cell\"><span class=\"level-badge "
                         "level-info\">INFO</span></td><td><span class=\"channel-badge\">SYSTEM"
                         "</span></td><td class=\"log-message\">Aucun log disponible.</td></tr>"));
}

TEST_F(PageTest, JournalRowsKeepTheirOrderAndLevelColours) {
    values_.logs = {{"2024-05-01 10:00:02", "ERROR", "TASK", "Tâche échouée.", ""},
                    {"2024-05-01 10:00:01", "WARNING", "HEARTBEAT", "Heartbeat refusé.", ""},
                    {"2024-05-01 10:00:00", "INFO", "SYSTEM", "ligne 1\nligne 2", ""}};
    const std::string page = render_tab("logs");
    const auto error_at = page.find("level-error\">ERROR");
    const auto warning_at = page.find("level-warning\">WARNING");
    const auto info_at = page.find("level-info\">INFO");
    ASSERT_NE(error_at, std::string::npos);
    ASSERT_NE(warning_at, std::string::npos);
    ASSERT_NE(info_at, std::string::npos);
    EXPECT_LT(error_at, warning_at);
    EXPECT_LT(warning_at, info_at);
    // The line break stays in the text; the cell's white-space rule shows it.
    EXPECT_TRUE(contains(page, "<td class=\"log-message\">ligne 1\nligne 2</td>"));
}

TEST_F(PageTest, HeartbeatCardBeforeAnyAcceptedHeartbeat) {
    const std::string page = render();
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">Coupe</div>"));
    EXPECT_TRUE(contains(page, "Aucun heartbeat envoye pour l'instant."));
    EXPECT_FALSE(contains(page, "Derniere synchro"));
    EXPECT_TRUE(contains(page, "Cadence nominale: <strong>120 s</strong> avec ajustement"));
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">En attente</div>")) << "transport";
    EXPECT_TRUE(contains(page, "<strong class=\"text-end\">En attente</strong>"))
        << "Serveur enregistré without a server id";
}

TEST_F(PageTest, HeartbeatCardAfterASuccessAndWithErrors) {
    values_.api_connected = true;
    values_.transport_connected = true;
    values_.last_heartbeat_at = "2024-05-01 10:00:00";
    values_.last_heartbeat_error = "Erreur HTTP 503";
    values_.last_transport_error = "Erreur de transport";
    values_.server_id = 42;
    const std::string page = render();
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">Actif</div>"));
    EXPECT_TRUE(contains(page, "Derniere synchro 2024-05-01 10:00:00"));
    EXPECT_FALSE(contains(page, "Aucun heartbeat envoye"));
    EXPECT_TRUE(contains(page, "<div class=\"small text-danger mt-2\">Erreur HTTP 503</div>"));
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">Pret</div>"));
    EXPECT_TRUE(contains(page, "<div class=\"small text-danger mt-2\">Erreur de transport</div>"));
    EXPECT_TRUE(contains(page, "<span>Serveur enregistré</span><strong class=\"text-end\">42"));
}

TEST_F(PageTest, CapacityCardAndMachineList) {
    config_["storage_limit_gb"] = 500;
    config_["pairing_code"] = "ABCD-EFGH-JKLM";
    const std::string page = render();
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">500 Go</div>"));
    EXPECT_TRUE(contains(page, "250 Go libres dans l'enveloppe"));
    EXPECT_TRUE(contains(page, "<span>Disque total</span><strong class=\"text-end\">500.0 Go"));
    EXPECT_TRUE(contains(page, "<span>RAM disponible</span><strong class=\"text-end\">8.0 Go"));
    EXPECT_TRUE(contains(page,
                         "<span>Adresse MAC</span><strong class=\"text-end\">"
                         "3c:22:fb:12:34:56"));
    EXPECT_TRUE(contains(page, "<span>Code d'association en attente</span>"));
    EXPECT_TRUE(contains(page, "<strong class=\"text-end\">ABCD-EFGH-JKLM</strong>"));
    EXPECT_TRUE(contains(page, "value=\"ABCD-EFGH-JKLM\" placeholder=\"ABCD-EFGH-JKLM\""))
        << "the pairing field holds the pending code";

    config_["pairing_code"] = "";
    EXPECT_TRUE(contains(render(), "en attente</span><strong class=\"text-end\">Aucun</strong>"));
}

TEST_F(PageTest, CapacityCardSaysHowMuchOfTheLimitTheVaultHolds) {
    config_["storage_limit_gb"] = 5;
    EXPECT_FALSE(contains(render(), "Coffre :")) << "left out while the index cannot be read";
    values_.vault_held_bytes = 1288490189;  // 1.2 GiB
    EXPECT_TRUE(contains(render(),
                         "libres dans l'enveloppe déclarée</div>\n"
                         "<div class=\"small text-secondary mt-1\">"
                         "Coffre : 1.2 Go sur 5 Go autorisés</div>"));
}

TEST_F(PageTest, CreditChipShowsTheLastCreditElseThePendingAmount) {
    state_["last_credit_centimes"] = 250;
    state_["gains_total_centimes"] = 1234;
    state_["gains_today_centimes"] = 5;
    state_["gains_estimated_total_centimes"] = 1234.5;
    std::string page = render();
    EXPECT_TRUE(contains(page, "<span class=\"chip chip-ok\">+2.50 € crédité</span>"));
    EXPECT_FALSE(contains(page, "en cours</span>"));
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">12.35 €</div>"));
    EXPECT_TRUE(contains(page, "Comptabilisé : <strong>12.34 €</strong>"));
    EXPECT_TRUE(contains(page, "Aujourd'hui : <strong>0.05 €</strong>"));
    EXPECT_TRUE(contains(page, "Actif non comptabilisé : <strong>0.5000 ct</strong>"));
    EXPECT_FALSE(contains(page, "Dernier crédit :")) << "no date of a last gain";

    state_["last_credit_centimes"] = 0;
    state_["last_gain_at"] = "2024-05-01T09:00:00Z";
    page = render();
    EXPECT_TRUE(contains(page, "<span class=\"chip chip-neutral\">0.5000 ct en cours</span>"));
    EXPECT_FALSE(contains(page, "crédité</span>"));
    EXPECT_TRUE(contains(page, "Dernier crédit : <strong>2024-05-01T09:00:00Z</strong>"));
}

TEST_F(PageTest, PairedNodeShowsTheAccountInsteadOfThePairingForm) {
    std::string page = render();
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">Aucun</div>"));
    EXPECT_TRUE(contains(page, "<span class=\"chip chip-warn\">En attente</span>"));
    EXPECT_TRUE(contains(page, "name=\"save_pairing_code\" value=\"1\""));
    EXPECT_FALSE(contains(page, "Ce serveur est deja associe au compte"));

    state_["linked_user_id"] = 7;
    state_["linked_user_pseudo"] = "camille";
    state_["linked_user_courriel"] = "camille@example.test";
    state_["pairing_message"] = "Serveur associé au compte camille.";
    page = render();
    EXPECT_TRUE(contains(page, "<div class=\"card-value\">camille</div>"));
    EXPECT_TRUE(contains(page, "camille@example.test"));
    EXPECT_TRUE(contains(page, "<span class=\"chip chip-ok\">Serveur associé</span>"));
    EXPECT_TRUE(contains(page, "<div class=\"small mt-2\">Serveur associé au compte camille."));
    EXPECT_TRUE(contains(page,
                         "Ce serveur est deja associe au compte <strong>camille</strong>."
                         " Aucun jeton API n'est modifiable ici."));
    EXPECT_FALSE(contains(page, "name=\"save_pairing_code\""));
    EXPECT_FALSE(contains(page, "name=\"pairing_code\""));
}

// One row per lifecycle case: what the card and the withdrawal box show. The box tests the
// status "actif" before the finalisation; the card tests the finalisation first.
struct LifecycleCase {
    const char* status;
    bool can_finalize;
    const char* card_value;
    const char* chip;
    const char* box_marker;  // text that only the expected box case holds
};

TEST_F(PageTest, LifecycleCardAndWithdrawalBoxForEachCase) {
    const char* kRequest = "name=\"request_decommission\" value=\"1\"";
    const char* kFinalize = "name=\"finalize_decommission\" value=\"1\"";
    const char* kDone = "<span class=\"chip chip-neutral\">Ce serveur a déjà été retiré.</span>";
    const char* kPending = "<span class=\"chip chip-warn\">Retrait déjà demandé</span>";
    const std::vector<LifecycleCase> cases = {
        {"actif", false, "Actif", "chip-ok\">Actif", kRequest},
        {"actif", true, "Actif", "chip-ok\">Prêt à désinstaller", kRequest},
        {"retrait_demande", false, "Retrait Demande", "chip-warn\">Relocalisation en cours",
         kPending},
        {"relocalisation", false, "Relocalisation", "chip-warn\">Relocalisation en cours",
         kPending},
        {"relocalisation", true, "Relocalisation", "chip-ok\">Prêt à désinstaller", kFinalize},
        {"pret_desinstallation", true, "Pret Desinstallation", "chip-ok\">Prêt à désinstaller",
         kFinalize},
        {"pret_desinstallation", false, "Pret Desinstallation", "chip-ok\">Actif", kPending},
        {"desinstalle", false, "Desinstalle", "chip-neutral\">Retiré", kDone},
        {"desinstalle", true, "Desinstalle", "chip-ok\">Prêt à désinstaller", kFinalize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.can_finalize ? " finalisable" : ""));
        state_["lifecycle_status"] = c.status;
        state_["lifecycle_can_finalize"] = c.can_finalize;
        state_["lifecycle_active_replica_count"] = 3;
        state_["lifecycle_open_task_count"] = 1;
        const std::string page = render();
        EXPECT_TRUE(
            contains(page, std::string("<div class=\"card-value\">") + c.card_value + "</div>"));
        EXPECT_TRUE(contains(page, c.chip));
        EXPECT_TRUE(contains(page, "Répliques restantes : <strong>3</strong>"));
        EXPECT_TRUE(contains(page, "Tâches ouvertes : <strong>1</strong>"));
        int box_cases = 0;
        for (const char* marker : {kRequest, kFinalize, kDone, kPending}) {
            box_cases += contains(page, marker) ? 1 : 0;
        }
        EXPECT_EQ(box_cases, 1) << "exactly one withdrawal case";
        EXPECT_TRUE(contains(page, c.box_marker));
    }
}

TEST_F(PageTest, UpdateCardTitleAndChips) {
    struct UpdateCase {
        bool required;
        bool available;
        const char* stage;
        const char* value;
        const char* chip;
        const char* stage_chip;
    };
    const std::vector<UpdateCase> cases = {
        {false, false, "idle", "À jour", "chip-ok\">À jour", "chip-neutral\">Mode auto activé"},
        {false, true, "downloading", "Disponible", "chip-warn\">Nouvelle version disponible",
         "chip-info\">Téléchargement"},
        {true, true, "downloaded", "Requise", "chip-error\">Mise à jour requise",
         "chip-info\">Package prêt"},
        {true, false, "installing_scheduled", "Requise", "chip-error\">Mise à jour requise",
         "chip-info\">Installation planifiée"},
        {false, true, "applying", "Disponible", "chip-warn\">Nouvelle version disponible",
         "chip-warn\">Application en cours"},
        {false, false, "error", "À jour", "chip-ok\">À jour", "chip-error\">Échec automatique"},
        {false, false, "autre", "À jour", "chip-ok\">À jour", "chip-neutral\">Mode auto activé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        state_["update_required"] = c.required;
        state_["update_available"] = c.available;
        state_["auto_update_stage"] = c.stage;
        const std::string page = render();
        EXPECT_TRUE(contains(page, std::string("<div class=\"card-value\">") + c.value + "</div>"));
        EXPECT_TRUE(contains(page, c.chip));
        EXPECT_TRUE(contains(page, c.stage_chip));
    }
}

TEST_F(PageTest, UpdateCardOptionalLines) {
    state_["latest_version"] = "1.2.0";
    std::string page = render();
    EXPECT_TRUE(contains(page, "Dernière version connue: <strong>1.2.0</strong>"));
    EXPECT_FALSE(contains(page, "Dernier contrôle:"));
    EXPECT_FALSE(contains(page, "Manifeste de mise à jour"));

    state_["last_update_check_at"] = "2024-05-01T10:00:00Z";
    state_["auto_update_message"] = "Téléchargement de 1.2.0.";
    state_["last_update_error"] = "Empreinte invalide.";
    // The address is shown and linked without what may carry a secret.
    state_["update_url"] = "https://depot:mdp-7c1f@updates.example/manifest.json?sig=5e2a&y=2";
    page = render();
    EXPECT_TRUE(contains(page, "Dernier contrôle: <strong>2024-05-01T10:00:00Z</strong>"));
    EXPECT_TRUE(contains(page, "<div class=\"small mt-2\">Téléchargement de 1.2.0.</div>"));
    EXPECT_TRUE(contains(page, "<div class=\"small text-danger mt-2\">Empreinte invalide.</div>"));
    EXPECT_TRUE(contains(page,
                         "<a class=\"update-link\" href=\"https:&#x2F;&#x2F;updates.example"
                         "&#x2F;manifest.json\" target=\"_blank\" "
                         "rel=\"noopener noreferrer\">Manifeste de mise à jour</a>"));
    EXPECT_FALSE(contains(page, "mdp-7c1f"));
    EXPECT_FALSE(contains(page, "5e2a"));
}

TEST_F(PageTest, UpdateCardShowsABlockedVersionWhyAndUntilWhen) {
    state_["last_update_error"] = "Espace disque insuffisant.";
    EXPECT_FALSE(contains(render(), "bloquée"));

    const double until = 1767261600.0;
    state_["blocked_update_version"] = "1.2.0";
    state_["blocked_update_reason"] = "Espace disque insuffisant.";
    state_["blocked_update_until"] = until;
    const std::string page = render();
    EXPECT_TRUE(contains(page, "Version 1.2.0 bloquée jusqu'au " + support::local_timestamp(until) +
                                   ", ou jusqu'à l'annonce d'une version plus "
                                   "récente.<br>Raison : Espace disque insuffisant.</div>"))
        << page;
    // The reason is not repeated as the error line.
    EXPECT_FALSE(contains(page, ">Espace disque insuffisant.</div>"));
}

TEST_F(PageTest, AnUpdateAddressThatIsNotAWebAddressIsNotLinked) {
    for (const char* address : {"javascript:alert(1)", "JaVaScRiPt:alert(1)",
                                "data:text/html,<b>x</b>", "//evil.example/x", "manifest.json"}) {
        SCOPED_TRACE(address);
        state_["update_url"] = address;
        const std::string page = render();
        EXPECT_FALSE(contains(page, "Manifeste de mise à jour"));
        EXPECT_FALSE(contains(page, "alert(1)"));
    }
}

TEST_F(PageTest, MarkupFromThePlatformOrTheOwnerIsShownAsText) {
    state_["lifecycle_message"] = "<b>Retrait</b> & \"relocalisation\"";
    state_["linked_user_id"] = 7;
    state_["linked_user_pseudo"] = "<script>alert('x')</script>";
    state_["pairing_message"] = "<img src=x onerror=alert(1)>";
    config_["server_name"] = "\"><script>alert(1)</script>";
    config_["comment"] = "</textarea><script>alert(2)</script>";
    values_.last_heartbeat_error = "<i>panne</i>";
    values_.flash_message = "<svg onload=alert(3)>";
    values_.flash_level = "danger\" onmouseover=\"alert(4)";
    const std::string page = render();
    EXPECT_FALSE(contains(page, "<script>"));
    EXPECT_FALSE(contains(page, "<img"));
    EXPECT_FALSE(contains(page, "<svg"));
    EXPECT_FALSE(contains(page, "<b>Retrait"));
    EXPECT_FALSE(contains(page, "\" onmouseover"));
    EXPECT_TRUE(contains(page, "&lt;b&gt;Retrait&lt;&#x2F;b&gt; &amp; &quot;relocalisation&quot;"));
    EXPECT_TRUE(contains(page, "&lt;script&gt;alert(&#39;x&#39;)&lt;&#x2F;script&gt;"));
    EXPECT_TRUE(contains(page, "value=\"&quot;&gt;&lt;script&gt;alert(1)"));
    EXPECT_TRUE(contains(page, "&lt;&#x2F;textarea&gt;&lt;script&gt;alert(2)"));
    EXPECT_TRUE(contains(page, "&lt;i&gt;panne&lt;&#x2F;i&gt;"));

    values_.logs = {{"", "ERROR", "TASK", "<script>alert(5)</script>", ""}};
    const std::string logs = render_tab("logs");
    EXPECT_FALSE(contains(logs, "<script>"));
    EXPECT_TRUE(contains(logs, "&lt;script&gt;alert(5)&lt;&#x2F;script&gt;"));
}

TEST_F(PageTest, SettingsFormHoldsTheConfiguration) {
    config_["server_name"] = "Atelier";
    config_["storage_directory"] = "/srv/quarvix";
    config_["storage_limit_gb"] = 250;
    config_["comment"] = "Baie 2";
    const std::string page = render();
    EXPECT_TRUE(contains(page, "name=\"server_name\" value=\"Atelier\""));
    EXPECT_TRUE(contains(page, "name=\"storage_directory\" value=\"&#x2F;srv&#x2F;quarvix\""));
    EXPECT_TRUE(contains(page,
                         "type=\"number\" min=\"1\" id=\"storage_limit_gb\" "
                         "name=\"storage_limit_gb\" value=\"250\""));
    EXPECT_TRUE(contains(page, "name=\"comment\">Baie 2</textarea>"));
    EXPECT_TRUE(contains(page, "name=\"save_config\" value=\"1\""));
    // Forms name no target: they post to the page's own address.
    EXPECT_FALSE(contains(page, "action="));
}

TEST_F(PageTest, QualityOfServiceRows) {
    const std::string page = render();
    // 250 GiB free in a 100 GiB envelope, half the memory free, nothing sent yet, 60 minutes up.
    EXPECT_TRUE(contains(page, "<span>Ressources stockage</span><strong>35/35</strong>"));
    EXPECT_TRUE(contains(page, "<span>Ressources mémoire</span><strong>8/15</strong>"));
    EXPECT_TRUE(contains(page, "<span>Fiabilité heartbeat</span><strong>18/20 (90%)</strong>"));
    EXPECT_TRUE(contains(page, "<span>Fiabilité tâches</span><strong>14/15 (90%)</strong>"));
    EXPECT_TRUE(contains(page, "<span>Bonus stabilité</span><strong>+4</strong>"));
    EXPECT_TRUE(contains(page, "<span>Pénalité incidents</span><strong>-0</strong>"));
}

TEST_F(PageTest, EachTabShowsOnlyItsOwnPart) {
    const std::string overview = render_tab("overview");
    EXPECT_TRUE(contains(overview, "class=\"tab-link active\" href=\"/?tab=overview\""));
    EXPECT_TRUE(contains(overview, "class=\"tab-link\" href=\"/?tab=logs\""));
    EXPECT_TRUE(contains(overview, "Heartbeat API"));
    EXPECT_FALSE(contains(overview, "Journal du logiciel serveur"));
    EXPECT_FALSE(contains(overview, "<table"));
    EXPECT_FALSE(contains(overview, "clear_logs"));

    const std::string logs = render_tab("logs");
    EXPECT_TRUE(contains(logs, "class=\"tab-link\" href=\"/?tab=overview\""));
    EXPECT_TRUE(contains(logs, "class=\"tab-link active\" href=\"/?tab=logs\""));
    EXPECT_TRUE(contains(logs, "Journal du logiciel serveur"));
    EXPECT_TRUE(contains(logs, "name=\"clear_logs\" value=\"1\""));
    for (const char* overview_only :
         {"class=\"card-value\"", "Heartbeat API", "server_name", "pairing_code",
          "request_decommission", "Qualité de service", "État machine"}) {
        EXPECT_FALSE(contains(logs, overview_only)) << overview_only;
    }
}

TEST_F(PageTest, PageFrameAndPinnedStylesheet) {
    const std::string page = render();
    EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"fr\">", 0), 0u);
    EXPECT_TRUE(contains(page, "<meta charset=\"utf-8\">"));
    EXPECT_TRUE(contains(page, "content=\"width=device-width, initial-scale=1.0\""));
    EXPECT_TRUE(contains(page, "<title>Serveur de stockage Quarvix</title>"));
    // Bootstrap 5.3.3's stylesheet, served by the node itself (stylesheet_test.cpp).
    EXPECT_TRUE(
        contains(page,
                 "<link rel=\"stylesheet\" href=\"&#x2F;assets&#x2F;bootstrap-5.3.3.min.css\" "
                 "integrity=\"sha384-QWTKZyjpPEjISv5WaRU9OFeRpok6YctnYmDr5pNlyT2bRj"
                 "Xh0JMhjY6hW+ALEwIH\">"));
    // The page runs no script and carries no inline style attribute (the policy allows
    // neither).
    EXPECT_FALSE(contains(page, "<script"));
    EXPECT_FALSE(contains(page, " style=\""));
    EXPECT_TRUE(contains(page, "<style>" + page_style_block() + "</style>"));
}

}  // namespace
}  // namespace server_config_web
