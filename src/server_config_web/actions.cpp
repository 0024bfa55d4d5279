/*
 * Turns one dashboard POST into an ActionOutcome, and that outcome into the address the browser is
 * sent back to. perform_action picks a single helper; the helper reads its fields from the form,
 * works through the agent, the configuration store, the journal or the notification channels, and
 * answers with a message, a level and a tab. redirect_location then hands the message and level to
 * the flash store and puts only the token it gets back in the address. Nothing is kept here
 * between requests, so whatever outlasts a call lives in those stores or in the agent.
 */
#include "server_config_web/actions.hpp"

#include <charconv>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "agent/agent.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/state_store.hpp"
#include "notifications/node_notifications.hpp"
#include "server_config_web/flash_outcomes.hpp"
#include "storage/storage_root.hpp"
#include "support/text.hpp"

namespace server_config_web {

namespace {

constexpr const char* kOverview = "overview";
constexpr const char* kLogs = "logs";

std::optional<std::string> field(const FormFields& form, const std::string& name) {
    auto found = form.find(name);
    if (found == form.end()) {
        return std::nullopt;
    }
    return found->second;
}

// A missing text field counts as the empty text.
std::string text_field(const FormFields& form, const std::string& name) {
    return field(form, name).value_or("");
}

// An absent field is nullopt, which never equals "1", so it counts as not set. The value is not
// trimmed either: "true", "on" or " 1" leave the flag unset.
bool flag_is_set(const FormFields& form, const std::string& name) {
    return field(form, name) == "1";
}

// The text of whatever the called operation raised.
std::string error_text(std::exception_ptr error) {
    // An exception_ptr cannot be inspected directly; rethrowing it lets the catch clauses sort it
    // by type. Something thrown that is not a std::exception has no text to show, hence the
    // generic one.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Erreur inconnue.";
    }
}

// The answer's `message`, or `fallback` when it is missing or empty.
std::string answer_message(const Json& answer, const char* fallback) {
    const Json* message = support::member(answer, "message");
    return support::is_empty(message) ? std::string(fallback) : support::as_text(message);
}

ActionOutcome clear_journal() {
    tunnel_client::clear_logs();
    return {"Logs locaux effacés.", "success", kLogs};
}

// The association check comes before anything is written, so on an associated server the stored
// code stays as it was. There is no try here: what the stores or the snapshot throw goes on to the
// caller.
ActionOutcome save_pairing_code(tunnel_client::TunnelClient& agent, const FormFields& form) {
    const Json config = tunnel_client::load_node_config();
    const Json snapshot = tunnel_client::get_server_snapshot(config);
    const Json* account = support::member(snapshot, "compte");
    if (account != nullptr && support::truth_of(support::member(*account, "est_associe"))) {
        return {
            "Ce serveur est deja associe. Aucune modification de jeton ou de code n'est "
            "autorisee depuis ce panneau.",
            "warning", kOverview};
    }
    // An empty code is saved too: it clears the pending one.
    const std::string code =
        support::to_upper_ascii(support::trim(text_field(form, "pairing_code")));
    // Saved before sync_now, so the code is already stored if the heartbeat is refused. Typed as "
    // ab12 ", it is stored as "AB12".
    tunnel_client::save_node_config(Json{{"pairing_code", code}});
    const bool accepted = agent.sync_now();
    return pairing_outcome(accepted, accepted ? std::string() : agent.last_heartbeat_error.get());
}

ActionOutcome request_withdrawal(tunnel_client::TunnelClient& agent, const FormFields& form) {
    try {
        const Json answer =
            agent.request_decommission(support::trim(text_field(form, "decommission_note")));
        return {answer_message(answer, "Le retrait du serveur a été demandé."), "success",
                kOverview};
    } catch (...) {
        return {"Retrait impossible : " + error_text(std::current_exception()), "danger",
                kOverview};
    }
}

ActionOutcome finalize_withdrawal(tunnel_client::TunnelClient& agent) {
    try {
        const Json answer = agent.finalize_decommission();
        return {answer_message(answer, "Le serveur a été retiré de la plateforme."), "success",
                kOverview};
    } catch (...) {
        return {"Finalisation impossible : " + error_text(std::current_exception()), "danger",
                kOverview};
    }
}

// The reason to refuse a storage directory typed into the form, or nullopt. The directory in
// force is not judged again; a new one must pass the root rule, and a folder to come needs an
// existing parent folder (the node never creates the parents of its root).
std::optional<std::string> refusal_of_typed_directory(const std::string& directory,
                                                      const Json& config,
                                                      std::filesystem::path& resolved) {
    // The comparison is on the text, not on the path: with "/data" in force, "/data/" counts as
    // new and is judged. On this early return `resolved` stays untouched, so the caller may read
    // it only when a refusal comes back.
    const Json* current = support::member(config, "storage_directory");
    if (directory.empty() || (current != nullptr && support::as_text(current) == directory)) {
        return std::nullopt;
    }
    // The typed text is wrapped in a one-key configuration so that the function that reads the
    // root from a configuration also interprets this one.
    resolved = tunnel_client::storage_roots::resolve(
        tunnel_client::configured_storage_root(Json{{"storage_directory", directory}}));
    if (auto refusal = tunnel_client::storage_roots::refusal_of_proposed_root(
            resolved, tunnel_client::storage_roots::current_context())) {
        return refusal;
    }
    // The error_code overloads answer false instead of throwing, so a parent that cannot be
    // examined is refused like a missing one. For a new "/srv/a/b", the folder b may be absent as
    // long as "/srv/a" is a directory.
    std::error_code error;
    if (!std::filesystem::exists(resolved, error) &&
        !std::filesystem::is_directory(resolved.parent_path(), error)) {
        // u8string gives UTF-8 on every platform, but as char8_t; the bytes are copied one by one
        // into the ordinary string the message needs.
        const std::u8string parent = resolved.parent_path().u8string();
        return "son dossier parent " + std::string(parent.begin(), parent.end()) +
               " n'existe pas : créez-le d'abord";
    }
    return std::nullopt;
}

// One test message through every channel, on this request's thread: the channels' own
// time-outs bound the wait.
ActionOutcome send_test_notification() {
    const auto notifications = tunnel_client::node_notifications();
    if (notifications == nullptr) {
        return {"Aucun canal de notification n'est configuré.", "warning", kOverview};
    }
    const auto outcome = notifications->send_test();
    return {outcome.message, outcome.ok ? "success" : "danger", kOverview};
}

// The directory is judged before the update is built, so a refusal returns with nothing sent. The
// try also covers loading the configuration, so a failure there becomes a "danger" outcome too.
ActionOutcome save_settings(tunnel_client::TunnelClient& agent, const FormFields& form) {
    try {
        const Json config = tunnel_client::load_node_config();
        const std::string directory = support::trim(text_field(form, "storage_directory"));
        std::filesystem::path resolved;
        if (const auto refusal = refusal_of_typed_directory(directory, config, resolved)) {
            const std::u8string shown = resolved.u8string();
            const std::string text =
                "Répertoire de stockage refusé : " + std::string(shown.begin(), shown.end()) +
                " (" + *refusal + "). Rien n'a été enregistré.";
            tunnel_client::append_log(text, "WARNING", "SECURITY");
            return {text, "danger", kOverview};
        }
        const Json* current_limit = support::member(config, "storage_limit_gb");
        Json updates = Json::object();
        updates["server_name"] = support::trim(text_field(form, "server_name"));
        updates["storage_directory"] = directory;
        // An entry that is not a whole number keeps the limit in force: with 500 stored, "12 Go"
        // sends 500. With no stored limit, a null value is sent.
        updates["storage_limit_gb"] = _safe_int(field(form, "storage_limit_gb"),
                                                current_limit != nullptr ? *current_limit : Json());
        updates["comment"] = support::trim(text_field(form, "comment"));
        // The pending code is taken from the configuration, not from the form, so saving the
        // settings sends it on unchanged.
        const Json* pending_code = support::member(config, "pairing_code");
        updates["pairing_code"] = pending_code != nullptr ? *pending_code : Json("");
        // The local configuration changes only through the profile the platform sends back.
        agent.update_remote_profile(updates);
        return {"Configuration synchronisée avec la plateforme.", "success", kOverview};
    } catch (...) {
        return {"Synchronisation impossible : " + error_text(std::current_exception()), "danger",
                kOverview};
    }
}

// Explicit ranges keep the answer independent of the locale, which isalnum would not. Bytes above
// 0x7F match none of them.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // The worst case is three characters for each byte, so the string never has to grow in the
    // loop.
    encoded.reserve(text.size() * 3);
    // The bytes must be read as unsigned: a negative char would index kHex out of bounds. "é" is
    // 0xC3 0xA9; 0xC3 gives 12 and 3, hence "%C3", and the whole becomes "%C3%A9".
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0f];
        }
    }
    return encoded;
}

}  // namespace

ActionOutcome perform_action(tunnel_client::TunnelClient& agent, const FormFields& form) {
    if (flag_is_set(form, "clear_logs")) {
        return clear_journal();
    }
    if (flag_is_set(form, "save_pairing_code")) {
        return save_pairing_code(agent, form);
    }
    if (flag_is_set(form, "request_decommission")) {
        return request_withdrawal(agent, form);
    }
    if (flag_is_set(form, "finalize_decommission")) {
        return finalize_withdrawal(agent);
    }
    if (flag_is_set(form, "send_test_notification")) {
        return send_test_notification();
    }
    // A flag sent with any value but "1" also ends here, and text fields missing from such a form
    // are then sent as empty text.
    return save_settings(agent, form);
}

ActionOutcome pairing_outcome(bool heartbeat_accepted, const std::string& heartbeat_error) {
    if (heartbeat_accepted) {
        return {"Code d'association transmis à la plateforme.", "success", kOverview};
    }
    const std::string error = heartbeat_error.empty() ? "API indisponible" : heartbeat_error;
    return {"Code gardé en mémoire pour le prochain heartbeat : " + error, "warning", kOverview};
}

// Each call stores the outcome anew, so call it once per action.
std::string redirect_location(const ActionOutcome& outcome) {
    const std::string token = dashboard_flash_outcomes().remember(Flash{outcome.ok, outcome.level},
                                                                  FlashOutcomes::Clock::now());
    return "/?flash=" + token + "&tab=" + percent_encode(outcome.tab);
}

Json _safe_int(const std::optional<std::string>& value, const Json& default_value) {
    if (!value) {
        return default_value;
    }
    std::string text = support::trim(*value);
    std::string_view digits = text;
    // from_chars takes a leading "-" but not "+".
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // Without this test "+-5" would lose its plus and be read as -5.
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            return default_value;
        }
    }
    long long number = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, number);
    // from_chars stops at the first character it cannot use, so "12abc" gives 12 with `stop` short
    // of `end` and is turned down. "9223372036854775808", one above the largest long long, fails
    // through `error`. " +42 " passes as 42, and negative numbers are accepted: a caller that
    // needs a range must check it.
    if (digits.empty() || error != std::errc() || stop != end) {
        return default_value;
    }
    return Json(number);
}

}  // namespace server_config_web
