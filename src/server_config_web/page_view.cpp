/*
 * Turns the values gathered for one page view into HTML. A View collects named texts, flags and
 * lists, its to_template makes them the map that mstch renders with HTML_TEMPLATE, and the
 * resulting text is kept for the next view with equal values. build_view chooses one tab and fills
 * only that tab's fields, reading the configuration and the snapshot through lookups that give
 * null when a step is missing. The last rendering is the one piece of state that requests share
 * here, and a mutex guards it. The style block is cut straight out of the template, without
 * rendering.
 */
#include "server_config_web/page_view.hpp"

#include <mstch/mstch.hpp>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "machine/health.hpp"
#include "server_config_web/page_format.hpp"
#include "server_config_web/page_template.hpp"
#include "support/clock.hpp"
#include "support/http_client.hpp"

namespace server_config_web {

namespace {

using support::as_text;
using support::is_empty;
using support::truth_of;

// The value at `path` below `root`, or nullptr when any step is missing.
const Json* at(const Json& root, std::initializer_list<std::string_view> path) {
    // The walk copies nothing: the result points inside `root`, so it is valid only while that
    // document lives unchanged. An empty path gives `root` itself.
    const Json* value = &root;
    for (std::string_view key : path) {
        value = support::member(*value, key);
        if (value == nullptr) {
            return nullptr;
        }
    }
    return value;
}

std::string text_at(const Json& root, std::initializer_list<std::string_view> path) {
    return as_text(at(root, path));
}

// A text for a section that shows only when the value is not empty ("" hides the section).
std::string shown_when_set(const Json* value) {
    return is_empty(value) ? std::string() : as_text(value);
}

// Both members are bare pointers to string literals, which live as long as the program. A chip
// built from the c_str() of a temporary would dangle once it is returned.
struct Chip {
    const char* kind;  // ok, warn, error, info or neutral
    const char* text;
};

// A required update wins over an available one: with "requise" and "disponible" both true, the
// chip is the red "Mise à jour requise". With neither set, or no update record at all, it reads "À
// jour".
Chip update_chip(const Json& update) {
    if (truth_of(support::member(update, "requise"))) {
        return {"error", "Mise à jour requise"};
    }
    if (truth_of(support::member(update, "disponible"))) {
        return {"warn", "Nouvelle version disponible"};
    }
    return {"ok", "À jour"};
}

Chip stage_chip(const std::string& stage) {
    if (stage == "installing_scheduled") {
        return {"info", "Installation planifiée"};
    }
    if (stage == "downloading") {
        return {"info", "Téléchargement"};
    }
    if (stage == "downloaded") {
        return {"info", "Package prêt"};
    }
    if (stage == "applying") {
        return {"warn", "Application en cours"};
    }
    if (stage == "error") {
        return {"error", "Échec automatique"};
    }
    // Any stage not named above ends here, an empty one included, so a new stage shows as the
    // neutral mode until it gets its own test.
    return {"neutral", "Mode auto activé"};
}

// The lifecycle card tests the finalisation first; the withdrawal box tests "actif" first.
Chip lifecycle_chip(const std::string& status, bool can_finalize) {
    // Tested before the status, so it overrides every status: "relocalisation" with can_finalize
    // true reads "Prêt à désinstaller", not "Relocalisation en cours".
    if (can_finalize) {
        return {"ok", "Prêt à désinstaller"};
    }
    if (status == "retrait_demande" || status == "relocalisation") {
        return {"warn", "Relocalisation en cours"};
    }
    if (status == "desinstalle") {
        return {"neutral", "Retiré"};
    }
    return {"ok", "Actif"};
}

// The four faces of the withdrawal box. build_view's overview turns the chosen one into four
// flags, of which exactly one is true.
enum class WithdrawalCase { request, finalize, done, pending };

WithdrawalCase withdrawal_case(const std::string& status, bool can_finalize) {
    // An active node is offered the request even when can_finalize is true; the finalisation
    // counts only once the status has left "actif".
    if (status == "actif") {
        return WithdrawalCase::request;
    }
    if (can_finalize) {
        return WithdrawalCase::finalize;
    }
    if (status == "desinstalle") {
        return WithdrawalCase::done;
    }
    // Covers "retrait_demande" and "relocalisation" while they cannot be finalised yet, and also
    // any status the tests above do not name.
    return WithdrawalCase::pending;
}

// Changes the bytes A to Z and nothing else, whatever the locale, so "WARNING" gives "warning" and
// the bytes of an accented UTF-8 letter pass through intact.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// One row of the journal table, as the template places it.
struct LogRow {
    std::string timestamp;
    std::string level;
    std::string level_kind;  // the level in lower case, naming its colour
    std::string channel;
    std::string message;
};

// The values the template places, by name: texts, flags for its sections, and the journal's
// rows.
class View {
  public:
    // The name is kept as a view, not copied, so it must outlive this object; the callers pass
    // string literals. Setting a name twice does not replace the first value, since to_template
    // inserts with emplace, which leaves an existing key alone.
    void set(std::string_view name, std::string text) {
        fields_.emplace_back(name, std::move(text));
    }
    // Without this overload a char pointer would pick the bool one, because pointer to bool is a
    // built-in conversion and ranks above the conversion to std::string. The text would then
    // silently become the flag true.
    void set(std::string_view name, const char* text) { set(name, std::string(text)); }
    void set(std::string_view name, bool flag) { fields_.emplace_back(name, flag); }
    void set_alerts(std::vector<std::string> alerts) { alerts_ = std::move(alerts); }
    void set_history(const HistoryView& history) { history_ = history; }
    void set_list(std::string name, mstch::array items) {
        lists_.emplace_back(std::move(name), std::move(items));
    }
    void set_logs(const std::vector<support::LogEntry>& logs) {
        // Set even when the journal is empty, so that the template still receives a "logs" list,
        // with no rows, on the journal tab.
        has_logs_ = true;
        logs_.reserve(logs.size());
        for (const auto& entry : logs) {
            logs_.push_back({entry.timestamp.empty() ? std::string("—") : entry.timestamp,
                             entry.level, lower_ascii(entry.level), entry.channel, entry.message});
        }
    }

    // Builds a fresh map and leaves the View as it was. Fields go in first, then the storage
    // alerts, the lists, the journal and the history; as the first value under a key stays, a list
    // named like a field would be dropped.
    mstch::map to_template() const {
        mstch::map view;
        for (const auto& [name, value] : fields_) {
            if (const auto* text = std::get_if<std::string>(&value)) {
                view.emplace(std::string(name), *text);
            } else {
                // The variant holds either a string or a bool, so once the string test fails this
                // get cannot throw. A third alternative would need its own branch here.
                view.emplace(std::string(name), std::get<bool>(value));
            }
        }
        mstch::array alerts;
        for (const std::string& alert : alerts_) {
            alerts.push_back(mstch::map{{"text", alert}});
        }
        // Placed even when empty, unlike "logs" and "history", which are added only for the tab
        // that set them.
        view.emplace("storage_alerts", std::move(alerts));
        for (const auto& [name, items] : lists_) {
            view.emplace(name, items);
        }
        if (has_logs_) {
            mstch::array rows;
            rows.reserve(logs_.size());
            for (const auto& row : logs_) {
                rows.push_back(mstch::map{{"timestamp", row.timestamp},
                                          {"level", row.level},
                                          {"level_kind", row.level_kind},
                                          {"channel", row.channel},
                                          {"message", row.message}});
            }
            view.emplace("logs", std::move(rows));
        }
        if (history_) {
            view.emplace("history", history_template(*history_));
        }
        return view;
    }

  private:
    // The names are borrowed from the callers' literals, while the lists below own theirs.
    std::vector<std::pair<std::string_view, std::variant<std::string, bool>>> fields_;
    bool has_logs_ = false;
    std::vector<LogRow> logs_;
    std::vector<std::string> alerts_;
    // Empty on the other tabs, where the map then has no "history" key at all.
    std::optional<HistoryView> history_;

    static mstch::map history_template(const HistoryView& history) {
        // Serves both axes: a tick has the same three values whether it belongs to the x or the y
        // scale.
        const auto ticks = [](const std::vector<ChartTick>& list) {
            mstch::array out;
            for (const auto& tick : list) {
                out.push_back(mstch::map{{"x", tick.x}, {"y", tick.y}, {"label", tick.label}});
            }
            return out;
        };
        mstch::array charts;
        for (const auto& chart : history.charts) {
            mstch::array series;
            for (const auto& line : chart.series) {
                mstch::array polylines;
                for (const auto& points : line.polylines) {
                    // Each polyline is a plain text of points; wrapping it in a map gives the
                    // template a name, "points", to place inside the loop.
                    polylines.push_back(mstch::map{{"points", points}});
                }
                series.push_back(mstch::map{{"name", line.name},
                                            {"color", line.color},
                                            {"polylines", std::move(polylines)},
                                            {"last_x", line.last_x},
                                            {"last_y", line.last_y},
                                            {"latest", line.latest}});
            }
            charts.push_back(mstch::map{{"title", chart.title},
                                        {"description", chart.description},
                                        {"has_data", chart.has_data},
                                        {"series", std::move(series)},
                                        {"y_ticks", ticks(chart.y_ticks)},
                                        {"x_ticks", ticks(chart.x_ticks)}});
        }
        // Any range other than exactly "90j" counts as the seven-day one, so one of the two flags
        // is true and the other false, even for an empty range.
        return mstch::map{{"range_7j", history.range != "90j"},
                          {"range_90j", history.range == "90j"},
                          {"range", history.range},
                          {"empty", history.empty},
                          {"period", history.period},
                          {"charts", std::move(charts)}};
    }
    std::vector<std::pair<std::string, mstch::array>> lists_;
};

// The snapshot's storage alerts (a refused storage directory, a missing disk), shown on both
// tabs: each says what stops the node from storing.
std::vector<std::string> storage_alerts(const Json& snapshot) {
    std::vector<std::string> alerts;
    const Json* listed = support::member(snapshot, "alertes_stockage");
    // A missing key or a value that is not an array gives no alerts. That is also the result for
    // the empty snapshot used when the measurement failed.
    if (listed != nullptr && listed->is_array()) {
        for (const Json& alert : *listed) {
            const std::string text = as_text(&alert);
            // An entry without text would otherwise draw an empty alert box.
            if (!text.empty()) {
                alerts.push_back(text);
            }
        }
    }
    return alerts;
}

// Fills the cards of the overview. The settings come from the configuration and the measures from
// the snapshot, which may be an empty object when the machine could not be measured: each lookup
// in it then gives null, and the formatting helpers receive that null. For this reason nothing
// here may dereference a lookup without testing it first.
void add_overview(View& view, const PageValues& values) {
    const Json& config = values.config;
    const Json& snapshot = values.snapshot;

    view.set("heartbeat_value", std::string(values.api_connected ? "Actif" : "Coupe"));
    view.set("last_heartbeat_at", values.last_heartbeat_at.value_or(""));
    view.set("heartbeat_interval", text_at(config, {"heartbeat_interval"}));
    view.set("last_heartbeat_error", values.last_heartbeat_error);

    view.set("transport_value", std::string(values.transport_connected ? "Pret" : "En attente"));
    view.set("last_transport_error", values.last_transport_error);

    view.set("declared_capacity", gigabytes(at(snapshot, {"limite_stockage_go"})));
    view.set("free_in_envelope", gigabytes(at(snapshot, {"espace_libre_go"})));
    // The held bytes are absent while the vault's index cannot be read; the text is then empty
    // instead of claiming that nothing is held. The limit is the one in the snapshot, the same as
    // the declared capacity above.
    view.set("vault_holding",
             values.vault_held_bytes
                 ? vault_holding(*values.vault_held_bytes, at(snapshot, {"limite_stockage_go"}))
                 : std::string());
    view.set("vault_orphans",
             vault_orphans(values.vault_orphan_objects, values.vault_orphan_bytes));
    view.set("health_score", text_at(snapshot, {"score_sante"}));
    view.set("health_label", text_at(snapshot, {"score_sante_label"}));

    const bool paired = truth_of(at(snapshot, {"compte", "est_associe"}));
    view.set("paired", paired);
    view.set("account_pseudo", text_at(snapshot, {"compte", "pseudo"}));
    view.set("account_email", text_at(snapshot, {"compte", "courriel"}));
    // The pseudonym counts as the account only when the pairing flag is true; a name left in an
    // unpaired snapshot still shows "Aucun" here.
    view.set("account_value", paired ? text_at(snapshot, {"compte", "pseudo"}) : "Aucun");
    view.set("pairing_message", shown_when_set(at(snapshot, {"compte", "message_association"})));

    const Json* last_credit = at(snapshot, {"gains", "dernier_credit_centimes"});
    view.set("active_gain", euro_amount(at(snapshot, {"gains", "global_actif_centimes"})));
    // Unlike the other amounts, an empty last credit gives an empty text rather than whatever
    // euro_amount writes for it.
    view.set("last_credit", is_empty(last_credit) ? std::string() : euro_amount(last_credit));
    view.set("pending_gain", centime_amount(at(snapshot, {"gains", "en_cours_centimes"})));
    view.set("counted_gain", euro_amount(at(snapshot, {"gains", "total_centimes"})));
    view.set("today_gain", euro_amount(at(snapshot, {"gains", "aujourdhui_centimes"})));
    view.set("last_gain_at", shown_when_set(at(snapshot, {"gains", "date_dernier_gain"})));

    const Json* update = at(snapshot, {"mise_a_jour"});
    // One branch is an existing object and the other a temporary, so the conditional yields a
    // temporary copy, and binding it to a const reference keeps it alive until the function ends.
    // Pointers taken from it, such as blocked_until, are therefore valid throughout this function
    // but not after it.
    const Json& update_record = update != nullptr ? *update : Json::object();
    const bool required = truth_of(support::member(update_record, "requise"));
    const bool available = truth_of(support::member(update_record, "disponible"));
    // Follows the same priority as update_chip, so the value and the chip beside it agree.
    view.set("update_value",
             std::string(required ? "Requise" : (available ? "Disponible" : "À jour")));
    const Chip update_state = update_chip(update_record);
    view.set("update_chip_kind", std::string(update_state.kind));
    view.set("update_chip_text", std::string(update_state.text));
    view.set("latest_version", text_at(update_record, {"derniere_version"}));
    const Chip stage = stage_chip(text_at(update_record, {"etat_auto"}));
    view.set("stage_chip_kind", std::string(stage.kind));
    view.set("stage_chip_text", std::string(stage.text));
    view.set("last_update_check",
             shown_when_set(support::member(update_record, "dernier_controle")));
    view.set("auto_update_message", shown_when_set(support::member(update_record, "message_auto")));
    // A blocked version: which, until when, and why (the reason replaces the error line that
    // would repeat it).
    const std::string blocked_version = text_at(update_record, {"version_bloquee"});
    const std::string blocked_reason = text_at(update_record, {"raison_blocage"});
    const Json* blocked_until = support::member(update_record, "fin_blocage");
    view.set("blocked_version", blocked_version);
    // get<double> throws on a value that is not a number, hence the type test; a missing or
    // non-numeric end of blocking leaves the text empty.
    view.set("blocked_until", blocked_until != nullptr && blocked_until->is_number()
                                  ? support::local_timestamp(blocked_until->get<double>())
                                  : std::string());
    // A reason is shown only together with a version: without one, a leftover reason is dropped.
    view.set("blocked_reason", blocked_version.empty() ? std::string() : blocked_reason);
    const std::string update_error = shown_when_set(support::member(update_record, "erreur_auto"));
    // With version "2.1" blocked for "signature" and the last error also "signature", the error
    // line is emptied because the reason already says it. A different error is kept, and with no
    // blocked version the error shows even if it equals the stored reason.
    view.set("auto_update_error", !blocked_version.empty() && update_error == blocked_reason
                                      ? std::string()
                                      : update_error);
    const std::string update_url = text_at(update_record, {"url_mise_a_jour"});
    // Shown and linked without its query, fragment and user information, which may carry a
    // secret.
    view.set("update_url", is_web_address(update_url) ? support::http::url_for_messages(update_url)
                                                      : std::string());

    const std::string status = text_at(snapshot, {"cycle_vie", "statut"});
    const bool can_finalize = truth_of(at(snapshot, {"cycle_vie", "peut_finaliser"}));
    // The title follows the status alone, while the chip below also weighs can_finalize, so the
    // two may differ.
    view.set("lifecycle_value", status_title(status));
    const Chip lifecycle = lifecycle_chip(status, can_finalize);
    view.set("lifecycle_chip_kind", std::string(lifecycle.kind));
    view.set("lifecycle_chip_text", std::string(lifecycle.text));
    view.set("active_replicas", text_at(snapshot, {"cycle_vie", "repliques_actives"}));
    view.set("open_tasks", text_at(snapshot, {"cycle_vie", "taches_ouvertes"}));
    view.set("lifecycle_message", shown_when_set(at(snapshot, {"cycle_vie", "message"})));

    view.set("server_name", text_at(config, {"server_name"}));
    view.set("storage_directory", text_at(config, {"storage_directory"}));
    view.set("storage_limit_gb", text_at(config, {"storage_limit_gb"}));
    view.set("comment", text_at(config, {"comment"}));

    const WithdrawalCase withdrawal = withdrawal_case(status, can_finalize);
    // All four flags are set, true or false, from the single case chosen above, so the box cannot
    // show two forms at once.
    view.set("withdrawal_request", withdrawal == WithdrawalCase::request);
    view.set("withdrawal_finalize", withdrawal == WithdrawalCase::finalize);
    view.set("withdrawal_done", withdrawal == WithdrawalCase::done);
    view.set("withdrawal_pending", withdrawal == WithdrawalCase::pending);

    const std::string pending_code = text_at(config, {"pairing_code"});
    view.set("system", text_at(snapshot, {"systeme"}));
    view.set("mac_address", text_at(snapshot, {"adresse_mac"}));
    view.set("storage_zone", text_at(snapshot, {"zone_stockage"}));
    view.set("pending_code", pending_code);
    // "pending_code" keeps the raw value, empty when there is no code, and this second field
    // carries the wording for the reader.
    view.set("pending_code_shown", pending_code.empty() ? std::string("Aucun") : pending_code);
    view.set("software_version", text_at(snapshot, {"version_logiciel"}));
    view.set("storage_root", text_at(snapshot, {"repertoire_stockage"}));
    view.set("total_disk", gigabytes(at(snapshot, {"total_disk_go"})));
    view.set("free_disk", gigabytes(at(snapshot, {"free_disk_go"})));
    view.set("total_ram", gigabytes(at(snapshot, {"total_ram_go"})));
    view.set("available_ram", gigabytes(at(snapshot, {"available_ram_go"})));
    view.set("server_id_shown",
             is_empty(values.server_id) ? std::string("En attente") : as_text(values.server_id));

    const Json* details = at(snapshot, {"score_sante_details"});
    // As with the update record, this is a temporary copy kept alive by the reference, and a
    // snapshot without details becomes an empty object whose lookups give null.
    const Json& points = details != nullptr ? *details : Json::object();
    view.set("storage_points", text_at(points, {"stockage_points"}));
    view.set("memory_points", text_at(points, {"memoire_points"}));
    view.set("heartbeat_points", text_at(points, {"heartbeat_points"}));
    view.set("heartbeat_success_rate", text_at(points, {"heartbeat_success_rate"}));
    view.set("task_points", text_at(points, {"taches_points"}));
    view.set("task_success_rate", text_at(points, {"task_success_rate"}));
    view.set("stability_bonus", text_at(points, {"bonus_stabilite"}));
    view.set("incident_penalty", text_at(points, {"penalite_incidents"}));
}

// True as soon as one owner alert carries one of the ids. The comparison is exact, so an id
// renamed where the alerts are made must be renamed in build_view's calls too, or the same trouble
// shows twice on the overview.
bool has_alert(const PageValues& values, std::initializer_list<std::string_view> ids) {
    for (const auto& alert : values.owner_alerts) {
        for (std::string_view id : ids) {
            if (alert.id == id) {
                return true;
            }
        }
    }
    return false;
}

// The alerts card: what happened, since when, what to do.
void add_owner_alerts(View& view, const PageValues& values) {
    mstch::array alerts;
    for (const auto& alert : values.owner_alerts) {
        alerts.push_back(mstch::map{
            {"level", alert.level},
            {"title", alert.title},
            {"detail", alert.detail},
            {"since", alert.since ? support::local_timestamp(*alert.since) : std::string()},
            {"action", alert.action}});
    }
    // A section over a list is repeated for each item, so a separate flag is needed for what the
    // card shows once.
    view.set("has_owner_alerts", !values.owner_alerts.empty());
    view.set_list("owner_alerts", std::move(alerts));
}

// What the page says of a channel's last sending.
std::string last_sending_text(const std::optional<tunnel_client::LastSending>& last) {
    if (!last) {
        return "Rien envoyé pour l'instant.";
    }
    // A test names no alert; any kind other than the three tested is worded as a new alert. For
    // kind "rappel", alert "disque" and a failure with error "timeout", the text ends in "(rappel
    // « disque ») : échec, timeout".
    std::string what = last->kind == "test"      ? "test"
                       : last->kind == "rappel"  ? "rappel « " + last->alert + " »"
                       : last->kind == "resolue" ? "fin d'alerte « " + last->alert + " »"
                                                 : "alerte « " + last->alert + " »";
    std::string text = "Dernier envoi le " + support::local_timestamp(last->at) + " (" + what + ") : ";
    return text + (last->ok ? "réussi." : "échec, " + last->error);
}

// The notifications card: the channels, their last sending, and the test button.
void add_notifications(View& view, const PageValues& values) {
    mstch::array channels;
    for (const auto& channel : values.notification_channels) {
        channels.push_back(mstch::map{{"description", channel.description},
                                      {"failing", channel.failing},
                                      {"last_sending", last_sending_text(channel.last)}});
    }
    view.set("has_notification_channels", !values.notification_channels.empty());
    view.set_list("notification_channels", std::move(channels));
}

// The health score line by line: each contribution, its maximum and how to raise it.
void add_health_breakdown(View& view, const PageValues& values) {
    const Json* details = at(values.snapshot, {"score_sante_details"});
    const Json* score = at(values.snapshot, {"score_sante"});
    // Without details or a numeric score there is nothing to break down. The number test must come
    // before get<long long> below, which throws on any other type.
    if (details == nullptr || score == nullptr || !score->is_number()) {
        view.set("has_health_lines", false);
        return;
    }
    mstch::array lines;
    for (const auto& line : tunnel_client::health_breakdown(*details, score->get<long long>())) {
        lines.push_back(mstch::map{{"label", line.label},
                                   {"points", std::to_string(line.points)},
                                   {"maximum", std::to_string(line.maximum)},
                                   {"hint", line.hint}});
    }
    view.set("has_health_lines", true);
    view.set_list("health_lines", std::move(lines));
}

// Any tab that is neither "logs" nor "history" is drawn as the overview, so exactly one of the
// three tab flags is true. The names set by the four overview functions share one map and must
// stay distinct.
View build_view(const PageValues& values) {
    const bool logs_tab = values.active_tab == "logs";
    const bool history_tab = values.active_tab == "history";
    View view;
    view.set("stylesheet_url", STYLESHEET_URL);
    view.set("stylesheet_integrity", STYLESHEET_INTEGRITY);
    view.set("flash_message", values.flash_message.value_or(""));
    view.set("flash_level",
             values.flash_level.empty() ? std::string("success") : values.flash_level);
    // On the overview, the alerts card holds the storage and vault-index alerts it knows of;
    // the other tabs keep them as alerts above the tabs.
    const bool overview_tab = !logs_tab && !history_tab;
    // False on the other tabs, which have no alerts card, so the fall-back date and the storage
    // alerts stay visible there. On the overview each is withheld only if the card holds a
    // matching alert: a storage alert in the snapshot with no matching owner alert still appears
    // above the tabs.
    const bool card_has_index = overview_tab && has_alert(values, {"index_coffre"});
    const bool card_has_storage =
        overview_tab && has_alert(values, {"stockage_refuse", "stockage_indisponible"});
    view.set("vault_index_fallback_at",
             card_has_index ? std::string() : values.vault_index_fallback_at.value_or(""));
    if (!card_has_storage) {
        view.set_alerts(storage_alerts(values.snapshot));
    }
    view.set("overview_tab", overview_tab);
    view.set("logs_tab", logs_tab);
    view.set("history_tab", history_tab);
    // Each tab gets only what it shows: the overview holds no journal, the journal no card.
    if (logs_tab) {
        view.set_logs(values.logs);
    } else if (history_tab) {
        // Should the values carry no history, a default view takes its place and the template
        // still receives its "history" map.
        view.set_history(values.history.value_or(HistoryView{}));
    } else {
        add_overview(view, values);
        add_owner_alerts(view, values);
        add_notifications(view, values);
        add_health_breakdown(view, values);
    }
    return view;
}

// The page is a pure function of its values, and successive page views mostly carry equal
// values (a page refreshed while nothing changed), so the last rendering is kept with the values
// it came from and served again for equal values. One page at most is held.
class LastRendering {
  public:
    std::shared_ptr<const std::string> find(const PageValues& values) const {
        std::lock_guard<std::mutex> guard(lock_);
        // A null html_ means that nothing was kept yet, and testing it first spares the
        // comparison. The match relies on PageValues comparing every field the page draws from:
        // one left out of the comparison would let an outdated page be served.
        if (html_ && values == values_) {
            return html_;
        }
        return nullptr;
    }

    void keep(const PageValues& values, std::shared_ptr<const std::string> html) {
        // Values and text are replaced under one lock, so a reader cannot pair new values with the
        // old page.
        std::lock_guard<std::mutex> guard(lock_);
        values_ = values;
        html_ = std::move(html);
    }

  private:
    mutable std::mutex lock_;
    PageValues values_;
    std::shared_ptr<const std::string> html_;
};

// Built on first use, which the language makes safe when several request threads arrive together,
// and then shared by them all.
LastRendering& last_rendering() {
    static LastRendering rendering;
    return rendering;
}

}  // namespace

std::string render_page(const PageValues& values) {
    // The shared pointer keeps the text alive while it is copied, even if another thread replaces
    // the kept page after the lock is released.
    if (auto html = last_rendering().find(values)) {
        return *html;
    }
    // Rendering runs outside the lock, so a slow page does not hold up the others. Two threads
    // that miss together both render; each returns its own text and the later one to call keep
    // stays in the cache.
    auto html = std::make_shared<const std::string>(
        mstch::render(std::string(HTML_TEMPLATE), build_view(values).to_template()));
    last_rendering().keep(values, html);
    return *html;
}

std::string page_style_block() {
    constexpr std::string_view open = "<style>";
    constexpr std::string_view close = "</style>";
    const auto start = HTML_TEMPLATE.find(open);
    const auto end = HTML_TEMPLATE.find(close);
    // Tested before the subtraction below, whose unsigned result would wrap round if the closing
    // tag came first. The search is for the bare opening tag, so one with attributes is not found
    // and the result is empty.
    if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
        return {};
    }
    // With the opening tag at 10 and the closing one at 30, the content starts at 17, as the
    // opening tag is 7 characters long, and runs for 30 - 10 - 7 = 13 characters. Neither tag is
    // included.
    return std::string(HTML_TEMPLATE.substr(start + open.size(), end - start - open.size()));
}

}  // namespace server_config_web
