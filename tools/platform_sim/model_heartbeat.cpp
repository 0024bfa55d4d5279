// POST /api/servers/heartbeat: provisioning (server token and vault key), the software offer,
// pairing with an account, earnings, and the lifecycle section.
#include <string>
#include <string_view>

#include "model_crypto.hpp"
#include "model_handlers.hpp"
#include "model_wire.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace platform_sim::model {

namespace {

// Server tokens are 32 random bytes in hexadecimal; vault keys 32 random bytes in Base64.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kVaultKeyBytes = 32;

// Pairing codes the platform refuses, by prefix (first match wins), so that every refusal the
// node warns about can be played: a code starting with "XU" was already used, "XE" expired,
// "XC" conflicts with another account, any other "X" code is invalid.
struct PairingRefusal {
    std::string_view prefix;
    const char* status;
    const char* message;
};
constexpr PairingRefusal kPairingRefusals[] = {
    {"XU", "used", "Ce code d'association a déjà été utilisé."},
    {"XE", "expired", "Ce code d'association a expiré. Générez-en un nouveau depuis votre compte."},
    {"XC", "conflict", "Ce serveur est déjà associé à un autre compte."},
    {"X", "invalid", "Code d'association invalide."},
};

// The pairing outcome of one heartbeat: the code it carries, else the standing link.
void apply_pairing(const PlatformModelOptions& options, NodeRecord& node, const std::string& code) {
    if (code.empty()) {
        node.pairing_status = node.linked ? "linked" : "unlinked";
        node.pairing_message.clear();
        return;
    }
    for (const auto& refusal : kPairingRefusals) {
        if (code.starts_with(refusal.prefix)) {
            node.pairing_status = refusal.status;
            node.pairing_message = refusal.message;
            return;
        }
    }
    node.linked = true;
    node.pairing_status = "linked";
    node.pairing_message = "Serveur associé au compte " + options.account.pseudo + ".";
}

support::Json software_section(const SoftwareOffer& offer, const NodeRecord& node,
                               const RecordedRequest& request, double now) {
    std::string latest =
        offer.latest_version.empty() ? node.reported_version : offer.latest_version;
    std::string minimum = offer.minimum_version.empty() ? latest : offer.minimum_version;
    std::string update_url = offer.update_url;
    if (update_url.starts_with('/') && !request.host.empty()) {
        update_url = "https://" + request.host + update_url;
    }
    return support::Json{{"latest_version", latest},
                         {"minimum_version", minimum},
                         {"update_url", update_url},
                         {"release_notes", offer.release_notes},
                         {"checked_at", iso_time(now)}};
}

support::Json earnings_section(const NodeRecord& node, double now) {
    long long today = iso_time(now).substr(0, 10) == node.today_date ? node.today_centimes : 0;
    // A naive projection: the rest of a 30-day month at today's pace.
    long long estimated = node.total_centimes + 29 * today;
    return support::Json{{"total_centimes", node.total_centimes},
                         {"today_centimes", today},
                         {"estimated_total_centimes", estimated},
                         {"credited_centimes", node.credited_centimes},
                         {"last_gain_at", node.last_gain_at}};
}

// A new server token for `node`; the one it held before is revoked.
support::Json issue_server_token(ModelState& state, NodeRecord& node, double now) {
    if (!node.server_token.empty()) {
        state.server_tokens.erase(node.server_token);
    }
    node.server_token = random_hex(kTokenBytes);
    state.server_tokens[node.server_token] = node.mac;
    ++state.stats.tokens_issued;
    return support::Json{{"issued_token", node.server_token},
                         {"server_id", node.server_id},
                         {"issued_at", iso_time(now)}};
}

}  // namespace

SimAnswer handle_heartbeat(ModelState& state, const RecordedRequest& request,
                           const support::Json& body) {
    double now = support::unix_now();
    std::string mac = trimmed_text_member(body, "adresse_mac");
    std::string code = support::to_upper_ascii(trimmed_text_member(body, "code_association"));
    std::string version = trimmed_text_member(body, "version_logiciel");

    std::lock_guard lock(state.mutex);
    ++state.stats.heartbeats;
    bool with_server_token = state.server_tokens.count(request.bearer_token) != 0;
    NodeRecord& node = node_for(state, request, mac);
    if (!version.empty()) {
        node.reported_version = version;
    }
    // A withdrawn node is remembered as such: it gets no new credentials.
    bool withdrawn = node.lifecycle_status == kStatusUninstalled;

    support::Json answer = support::Json::object();
    answer["server_id"] = node.server_id;
    if (!with_server_token && !withdrawn) {
        answer["server_auth"] = issue_server_token(state, node, now);
    }
    answer["software"] = software_section(state.software, node, request, now);
    if (!withdrawn) {
        if (node.vault_key_b64.empty()) {
            node.vault_key_b64 = random_base64(kVaultKeyBytes);
        }
        // Every answer carries the key: the node holds it in memory only.
        answer["vault"] = support::Json{{"key", node.vault_key_b64}};
        apply_pairing(state.options, node, code);
        credit_earnings(node, state.options.heartbeat_gain_centimes, now);
    }
    advance_withdrawal(state, node, now);
    if (node.linked) {
        answer["account"] = support::Json{{"user_id", state.options.account.user_id},
                                          {"pseudo", state.options.account.pseudo},
                                          {"courriel", state.options.account.courriel}};
    }
    answer["pairing"] =
        support::Json{{"status", node.pairing_status}, {"message", node.pairing_message}};
    answer["earnings"] = earnings_section(node, now);
    answer["lifecycle"] = lifecycle_section(state, node);
    return json_answer(200, answer);
}

}  // namespace platform_sim::model
